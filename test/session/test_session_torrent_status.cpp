// Torrent status through the session: batched state updates, and status queries over all torrents.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "quillon/torrent_alerts.hpp"
#include "support/running_session.hpp"

namespace quillon {
namespace {

info_hash_t status_hash(int n)
{
    sha1_hash h;
    h[0] = std::uint8_t(n);
    h[1] = 0x57;
    return info_hash_t(h);
}

std::vector<torrent_handle> add_torrents(session& s, int n)
{
    std::vector<torrent_handle> hs;
    for (int i = 0; i < n; ++i) hs.push_back(s.add_torrent(test::magnet_params(status_hash(i + 1))));
    return hs;
}

// The torrents of each state_update_alert posted since the last call, by their info-hash's first byte.
std::vector<std::vector<int>> posted_updates(session& s)
{
    test::flush(s);
    std::vector<std::vector<int>> posts;
    for (auto const* a : test::alerts_of<state_update_alert>(test::pop(s)))
    {
        std::vector<int> ids;
        for (torrent_status const& st : a->status) ids.push_back(st.info_hashes.v1[0]);
        posts.push_back(ids);
    }
    return posts;
}

TEST(session_torrent_status, state_updates_report_each_changed_torrent_once_and_empty_the_list)
{
    settings_pack p = test::quiet_settings();
    // Posted whatever the mask.
    p.set_int(settings_pack::alert_mask, 0);
    session s(session_params(p, {}));
    auto const hs = add_torrents(s, 3);
    s.post_torrent_updates();
    posted_updates(s);

    // Nothing changed: an empty post all the same.
    s.post_torrent_updates();
    EXPECT_EQ(posted_updates(s), (std::vector<std::vector<int>>{{}}));

    // Changed three times, reported once.
    for (int limit : {3, 4, 5}) hs[1].set_max_uploads(limit);
    hs[2].set_max_uploads(7);
    s.post_torrent_updates();
    EXPECT_EQ(posted_updates(s), (std::vector<std::vector<int>>{{2, 3}}));
    s.sync_call([&](aux::session_impl& impl) {
        EXPECT_TRUE(impl.torrent_list(aux::session_interface::torrent_state_updates).empty());
        for (auto const& h : hs)
            EXPECT_EQ(h.lock_torrent()->list_position(aux::session_interface::torrent_state_updates), -1);
    });

    // A torrent that changes again comes back in the next post.
    hs[1].set_max_uploads(9);
    s.post_torrent_updates();
    EXPECT_EQ(posted_updates(s), (std::vector<std::vector<int>>{{2}}));
}

TEST(session_torrent_status, get_torrent_status_filters_and_skips_torrents_being_aborted)
{
    session s(test::quiet_params());
    auto const hs = add_torrents(s, 3);
    auto const ids = [](std::vector<torrent_status> const& sts) {
        std::vector<int> out;
        for (auto const& st : sts) out.push_back(st.info_hashes.v1[0]);
        return out;
    };
    EXPECT_EQ(ids(s.get_torrent_status([](torrent_status const& st) { return st.info_hashes.v1[0] != 2; })),
              (std::vector<int>{1, 3}));

    // Still registered, but on its way out.
    s.sync_call([&](aux::session_impl&) { hs[0].lock_torrent()->abort(); });
    EXPECT_EQ(ids(s.get_torrent_status([](torrent_status const&) { return true; })), (std::vector<int>{2, 3}));

    // What the predicate throws reaches the caller, and so does an empty predicate's error; the
    // session goes on.
    EXPECT_THROW(s.get_torrent_status([](torrent_status const&) -> bool { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_THROW(s.get_torrent_status(std::function<bool(torrent_status const&)>()), std::bad_function_call);
    EXPECT_EQ(s.get_torrents().size(), 2u);
}

TEST(session_torrent_status, refresh_reads_each_record_again_and_keeps_those_of_removed_torrents)
{
    session s(test::quiet_params());
    auto const hs = add_torrents(s, 2);
    std::vector<torrent_status> sts = s.get_torrent_status([](torrent_status const&) { return true; });
    ASSERT_EQ(sts.size(), 2u);

    hs[0].set_max_uploads(4);
    hs[1].set_max_uploads(6);
    s.remove_torrent(hs[1]);
    s.refresh_torrent_status(&sts);

    EXPECT_EQ(sts[0].uploads_limit, 4);
    EXPECT_EQ(sts[0].handle, hs[0]);
    // Gone before the refresh: as it was.
    EXPECT_NE(sts[1].uploads_limit, 6);
    EXPECT_EQ(sts[1].info_hashes, status_hash(2));
}

} // namespace
} // namespace quillon
