// Two sessions that know nothing of each other but a WebSocket tracker on loopback: the tracker
// relays the downloader's WebRTC offers and the seeder's answer, and the torrent moves over the
// "webtorrent" data channel that opens between them.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "quillon/session.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/torrent_status.hpp"
#include "support/session_transfer.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"
#include "support/websocket_tracker.hpp"

namespace quillon {
namespace {

std::vector<test::creator_file> const webtorrent_payload{{"one", 150000}, {"two", 40000}};

TEST(session_webtorrent, two_sessions_meet_through_a_websocket_tracker_and_move_a_torrent_over_webrtc)
{
    test::websocket_tracker tracker;
    test::temp_folder seed_dir;
    test::temp_folder download_dir;
    auto const ti =
        test::make_shared_folder_torrent(seed_dir.path(), webtorrent_payload, 16384, create_flags::v1_only, 23);
    sha1_hash const info_hash = ti->info_hashes().v1;

    // The seeder's listen port is never given to the downloader: WebRTC is the only way between them.
    session seeder(session_params(test::quiet_settings_without_logs(), {}));
    test::transfer_log seed_log;
    torrent_handle const a = seeder.add_torrent(test::tracked_torrent(ti, seed_dir.path(), tracker.url()));
    ASSERT_TRUE(test::wait_until(seeder, seed_log, [&] {
        return test::state_of(a) == torrent_status::seeding && tracker.peers(info_hash) == 1;
    }));

    session downloader(session_params(test::quiet_settings_without_logs(), {}));
    test::transfer_log log;
    torrent_handle const b = downloader.add_torrent(test::tracked_torrent(ti, download_dir.path(), tracker.url()));
    ASSERT_TRUE(test::finish_download(downloader, log, b));
    test::expect_downloaded(log, ti->num_pieces(), webtorrent_payload, seed_dir, download_dir);

    EXPECT_GE(tracker.offers_relayed(), 1);
    EXPECT_GE(tracker.answers_relayed(), 1);
    // Nothing came through the seeder's listen socket.
    seed_log.pop(seeder);
    EXPECT_TRUE(seed_log.accepted.empty());
}

} // namespace
} // namespace quillon
