// The torrent handle as a weak reference: what it reads once its torrent is gone, and its magnet link.
#include "quillon/torrent_handle.hpp"

#include "quillon/aux/torrent.hpp"
#include "quillon/magnet_uri.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

struct stub_torrent final : aux::torrent
{
    info_hash_t hashes;
    info_hash_t info_hashes() const override { return hashes; }
    std::int32_t alert_name(alert_string_arena&) override { return -1; }
};

TEST(torrent_handle, reads_the_torrent_while_it_exists)
{
    auto t = std::make_shared<stub_torrent>();
    t->hashes.v1[0] = 0xab;
    torrent_handle const h(t);
    EXPECT_TRUE(h.is_valid());
    EXPECT_EQ(h.lock_torrent(), t);
    EXPECT_EQ(h.info_hashes(), t->hashes);

    t.reset();
    EXPECT_FALSE(h.is_valid());
    EXPECT_EQ(h.lock_torrent(), nullptr);
    EXPECT_EQ(h.info_hashes(), info_hash_t());
}

TEST(torrent_handle, empty_handle_has_no_torrent)
{
    torrent_handle const h;
    EXPECT_FALSE(h.is_valid());
    EXPECT_EQ(h.lock_torrent(), nullptr);
    EXPECT_FALSE(h.info_hashes().has_v1());
    EXPECT_FALSE(h.info_hashes().has_v2());
}

TEST(torrent_handle, equal_when_referring_to_one_torrent)
{
    auto a = std::make_shared<stub_torrent>();
    auto b = std::make_shared<stub_torrent>();
    torrent_handle const ha(a), hb(b);
    EXPECT_EQ(ha, torrent_handle(a));
    EXPECT_NE(ha, hb);
    EXPECT_NE(ha, torrent_handle());
    EXPECT_EQ(torrent_handle(), torrent_handle());

    // Once gone, each handle still names its own torrent.
    a.reset();
    b.reset();
    EXPECT_NE(ha, hb);
    EXPECT_NE(ha, torrent_handle());
}

TEST(torrent_handle, invalid_handle_writes_no_magnet_link) { EXPECT_EQ(make_magnet_uri(torrent_handle()), ""); }

} // namespace
} // namespace quillon
