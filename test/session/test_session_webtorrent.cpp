// Two sessions that know nothing of each other but a WebSocket tracker on loopback: the tracker
// relays the downloader's WebRTC offers and the seeder's answer, and the torrent moves over the
// "webtorrent" data channel that opens between them. Then what a session keeps off the wire, and
// how it closes in spite of trackers that fall silent.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quillon/error_code.hpp"
#include "quillon/session.hpp"
#include "quillon/tracker_alerts.hpp"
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

// A seeder of the payload whose torrent announces to the given trackers, each of them.
struct webtorrent_seeder
{
    webtorrent_seeder(std::vector<std::string> const& trackers, settings_pack pack)
    {
        ti = test::make_shared_folder_torrent(dir.path(), webtorrent_payload, 16384, create_flags::v1_only, 29);
        pack.set_bool(settings_pack::announce_to_all_trackers, true);
        pack.set_bool(settings_pack::announce_to_all_tiers, true);
        ses.emplace(session_params(pack, {}));
        add_torrent_params p = test::tracked_torrent(ti, dir.path(), trackers.front());
        p.trackers = trackers;
        handle = ses->add_torrent(p);
    }

    test::temp_folder dir;
    std::shared_ptr<torrent_info> ti;
    std::optional<session> ses;
    torrent_handle handle;
};

TEST(session_webtorrent, websocket_requests_that_want_no_peers_leave_nothing_on_the_wire)
{
    test::websocket_tracker tracker;
    webtorrent_seeder seeder({tracker.url()}, test::quiet_settings_without_logs());
    session& ses = *seeder.ses;
    sha1_hash const info_hash = seeder.ti->info_hashes().v1;
    test::transfer_log log;
    ASSERT_TRUE(test::wait_until(ses, log, [&] { return tracker.peers(info_hash) == 1; }));
    // Its reply is in: nothing more is on its way.
    ASSERT_TRUE(test::wait_until(ses, log, [&] { return !seeder.handle.status({}).current_tracker.empty(); }));

    // Each request is refused with "torrent aborted" before anything is written: an announce with
    // no offers to trade, a scrape (which the tracker would take for a second peer) and the stop
    // announce of a pause (which it would take for a peer leaving).
    struct row
    {
        char const* name;
        std::function<void()> request;
        bool scrape;
    };
    std::vector<row> const rows = {
        {"no offers allowed",
         [&] {
             settings_pack pack;
             pack.set_int(settings_pack::max_webtorrent_offers, 0);
             ses.apply_settings(pack);
             seeder.handle.force_reannounce(0, -1, ignore_min_interval);
         },
         false},
        {"a scrape", [&] { seeder.handle.scrape_tracker(); }, true},
        {"a stop announce", [&] { seeder.handle.pause(); }, false},
    };
    int const written = tracker.messages();
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        r.request();
        std::optional<error_code> refusal;
        int replies = 0;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!refusal && std::chrono::steady_clock::now() < deadline)
        {
            ses.wait_for_alert(std::chrono::milliseconds(200));
            std::vector<alert*> alerts;
            ses.pop_alerts(&alerts);
            replies += int(test::alerts_of<tracker_reply_alert>(alerts).size());
            replies += int(test::alerts_of<scrape_reply_alert>(alerts).size());
            if (r.scrape)
                for (auto const* a : test::alerts_of<scrape_failed_alert>(alerts)) refusal = a->error;
            else
                for (auto const* a : test::alerts_of<tracker_error_alert>(alerts))
                {
                    refusal = a->error;
                    EXPECT_EQ(a->op, operation_t::connect);
                }
        }
        ASSERT_TRUE(refusal);
        EXPECT_EQ(*refusal, errors::torrent_aborted) << refusal->message();
        EXPECT_EQ(replies, 0);
        EXPECT_EQ(tracker.messages(), written);
    }
    // The tracker never heard the seeder leave.
    EXPECT_EQ(tracker.peers(info_hash), 1);
}

TEST(session_webtorrent, a_session_closes_within_the_stop_limit_whatever_its_websocket_trackers_do)
{
    using test::tracker_behaviour;
    constexpr int stop_limit = 1;
    struct row
    {
        char const* name;
        std::vector<tracker_behaviour> trackers;
    };
    std::vector<row> const rows = {
        {"never upgrades", {tracker_behaviour::never_upgrades}},
        {"answers once, then silent", {tracker_behaviour::answers_once_then_silent}},
        {"flooded with offers", {tracker_behaviour::never_reads}},
        {"all three",
         {tracker_behaviour::never_upgrades, tracker_behaviour::answers_once_then_silent,
          tracker_behaviour::never_reads}},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        std::vector<std::unique_ptr<test::websocket_tracker>> trackers;
        std::vector<std::string> urls;
        for (tracker_behaviour const b : r.trackers)
        {
            trackers.push_back(std::make_unique<test::websocket_tracker>(b));
            urls.push_back(trackers.back()->url());
        }
        settings_pack pack = test::quiet_settings_without_logs();
        pack.set_int(settings_pack::stop_tracker_timeout, stop_limit);
        // Offers enough that an announce outgrows what the socket buffers of a tracker that
        // reads nothing hold.
        pack.set_int(settings_pack::max_webtorrent_offers, 100);
        pack.set_int(settings_pack::num_want, 100);
        webtorrent_seeder seeder(urls, pack);
        test::transfer_log log;
        // Every tracker has its connection and the talking one has answered the first announce;
        // a second more lets what goes to the others be written or get stuck.
        auto const ready = [&] {
            for (std::size_t i = 0; i < trackers.size(); ++i)
            {
                int const wanted = r.trackers[i] == tracker_behaviour::answers_once_then_silent ? 1 : 0;
                if (trackers[i]->connections() != 1 || trackers[i]->messages() != wanted) return false;
            }
            return true;
        };
        ASSERT_TRUE(test::wait_until(*seeder.ses, log, ready));
        test::wait_until(
            *seeder.ses, log, [] { return false; }, std::chrono::seconds(1));

        auto const start = std::chrono::steady_clock::now();
        seeder.ses.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(stop_limit + 1));
    }
}

} // namespace
} // namespace quillon
