// A handle of another session's torrent given to a session: it is a torrent this session does not
// know, and neither session changes.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "quillon/torrent_alerts.hpp"
#include "support/running_session.hpp"

namespace quillon {
namespace {

info_hash_t other_session_hash()
{
    sha1_hash h;
    h[0] = 0xb0;
    return info_hash_t(h);
}

struct handle_call
{
    char const* name;
    std::function<void(session& a, torrent_handle const& hb, torrent_status& st)> call;
};

TEST(session_handles_of_other_sessions, leave_both_sessions_as_they_were)
{
    std::vector<handle_call> const calls{
        {"remove_torrent", [](session& a, torrent_handle const& hb, torrent_status&) { a.remove_torrent(hb); }},
        {"remove_torrent with files", [](session& a, torrent_handle const& hb,
                                         torrent_status&) { a.remove_torrent(hb, session_handle::delete_files); }},
        {"refresh_torrent_status",
         [](session& a, torrent_handle const&, torrent_status& st) {
             std::vector<torrent_status> sts{st};
             a.refresh_torrent_status(&sts);
             st = sts[0];
         }},
    };
    for (auto const& c : calls)
    {
        SCOPED_TRACE(c.name);
        session a(test::quiet_params());
        session b(test::quiet_params());
        torrent_handle const hb = b.add_torrent(test::magnet_params(other_session_hash()));
        torrent_status st = hb.status();
        ASSERT_NE(st.uploads_limit, 7);
        hb.set_max_uploads(7);
        test::drain(a);
        test::drain(b);

        c.call(a, hb, st);
        test::flush(a);
        test::flush(b);

        // a knows no such torrent: the record keeps what it said, no alert, nothing removed in b.
        EXPECT_NE(st.uploads_limit, 7);
        EXPECT_TRUE(test::pop(a).empty());
        EXPECT_TRUE(test::alerts_of<torrent_removed_alert>(test::pop(b)).empty());
        EXPECT_TRUE(a.get_torrents().empty());
        EXPECT_EQ(b.get_torrents(), std::vector<torrent_handle>{hb});
        EXPECT_EQ(hb.status().uploads_limit, 7);

        // b's own removal still works.
        b.remove_torrent(hb);
        test::flush(b);
        EXPECT_TRUE(b.get_torrents().empty());
    }
}

} // namespace
} // namespace quillon
