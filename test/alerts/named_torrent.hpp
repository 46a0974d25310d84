// Torrents as alert tests need them: info-hashes and a name of the test's choosing, and a handle
// that stays valid while the stand-in lives, without a session; and the fixture most alert tests
// start from.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "alerts/alert_test_support.hpp"
#include "quillon/alert_string_arena.hpp"
#include "quillon/alert_types.hpp"
#include "quillon/hex.hpp"
#include "quillon/info_hash.hpp"
#include "quillon/torrent_handle.hpp"

#include <gtest/gtest.h>

namespace quillon::test {

// What the alerts of a torrent are told of it. Its handle refers to no torrent object: alerts only
// ask whether it is still valid.
class stand_in : public std::enable_shared_from_this<stand_in>
{
public:
    stand_in(info_hash_t const& hashes, std::string name) : m_hashes(hashes), m_name(std::move(name)) {}

    torrent_handle handle() const { return torrent_handle(std::shared_ptr<aux::torrent>(shared_from_this(), nullptr)); }
    torrent_alert_origin alert_origin() const { return torrent_alert_origin(handle(), m_name, m_hashes); }

private:
    info_hash_t m_hashes;
    std::string m_name;
};

// A torrent without metadata: alerts show `name`, or the hex of its info-hash when it is empty.
inline std::shared_ptr<stand_in> named_torrent(info_hash_t const& hashes, std::string name = {})
{
    return std::make_shared<stand_in>(hashes, std::move(name));
}

// A hybrid torrent named "stand-in": its short hash comes from the v2 hash, "c0ffee".
inline std::shared_ptr<stand_in> hybrid_torrent()
{
    info_hash_t hashes;
    from_hex("0102030405060708090a0b0c0d0e0f1011121314", hashes.v1.data());
    from_hex("c0ffee0000000000000000000000000000000000000000000000000000000000", hashes.v2.data());
    return named_torrent(hashes, "stand-in");
}

// Hashes whose short forms read "111111" (v1) and "abcdef" (v2).
inline sha1_hash const stand_in_v1 = [] {
    sha1_hash h;
    from_hex("1111111111111111111111111111111111111111", h.data());
    return h;
}();
inline sha256_hash const stand_in_v2 = [] {
    sha256_hash h;
    from_hex("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789", h.data());
    return h;
}();

// A hybrid torrent with those hashes, so that messages show the v2 digits "abcdef".
inline std::shared_ptr<stand_in> stand_in_torrent()
{
    return named_torrent(info_hash_t(stand_in_v1, stand_in_v2), "stand-in");
}

// An arena, a torrent made by `make_torrent` with its handle, and a text longer than any alert buffer.
template <std::shared_ptr<stand_in> (*make_torrent)() = hybrid_torrent>
struct alert_test : ::testing::Test
{
    alert_string_arena arena;
    std::shared_ptr<stand_in> const t = make_torrent();
    torrent_alert_origin const h = t->alert_origin();
    std::string const long_text = std::string(long_message_category::length, 'e');
};

} // namespace quillon::test
