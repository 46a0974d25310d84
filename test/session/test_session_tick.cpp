// The session's once-a-second work on real torrents: the auto-manager's runs and their triggers, the
// automatic scrape and the session clock's wrap.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quillon/aux/torrent_peer.hpp"
#include "quillon/peer_info.hpp"
#include "quillon/tracker_alerts.hpp"
#include "support/running_session.hpp"
#include "support/scripted_http_server.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;

sha1_hash auto_managed_hash(int n)
{
    sha1_hash h;
    h[0] = std::uint8_t(n);
    h[1] = 0x5e;
    return h;
}

// Auto-managed torrents without metadata, queued in the order made: they wait in the
// downloading list.
std::vector<std::shared_ptr<aux::torrent>> add_auto_managed(session& s, int n)
{
    std::vector<std::shared_ptr<aux::torrent>> ts;
    for (int i = 0; i < n; ++i)
    {
        add_torrent_params p = test::magnet_params(info_hash_t(auto_managed_hash(i + 1)));
        p.flags |= torrent_flags::auto_managed | torrent_flags::paused;
        ts.push_back(s.add_torrent(p).lock_torrent());
    }
    return ts;
}

// Runs the auto-manager once and reports which torrents run, by index.
std::vector<bool> run_auto_manager(session& s, std::vector<std::shared_ptr<aux::torrent>> const& ts)
{
    return s.sync_call_ret([&](aux::session_impl& impl) {
        impl.recalculate_auto_managed_torrents();
        std::vector<bool> running;
        for (auto const& t : ts) running.push_back(!t->is_paused());
        return running;
    });
}

settings_pack queue_limits(int downloads, int active, int dht = 88)
{
    settings_pack p = test::quiet_settings();
    p.set_int(settings_pack::active_downloads, downloads);
    p.set_int(settings_pack::active_limit, active);
    p.set_int(settings_pack::active_dht_limit, dht);
    return p;
}

TEST(session_tick, the_auto_manager_runs_the_first_downloads_by_queue_position)
{
    session s(session_params(queue_limits(3, 500), {}));
    auto const ts = add_auto_managed(s, 5);
    EXPECT_EQ(run_auto_manager(s, ts), (std::vector<bool>{true, true, true, false, false}));

    // The last one moves to the front: it runs, and the one pushed to position 3 pauses.
    s.sync_call([&](aux::session_impl&) { ts[4]->set_queue_position(queue_position_t(0)); });
    EXPECT_EQ(run_auto_manager(s, ts), (std::vector<bool>{true, true, false, false, true}));
    s.sync_call([&](aux::session_impl&) {
        // Paused by the auto-manager, which leaves it auto-managed.
        EXPECT_TRUE(ts[2]->is_auto_managed());
        EXPECT_FALSE(ts[2]->announces_to_trackers());
        EXPECT_FALSE(ts[2]->announces_to_dht());
    });
}

TEST(session_tick, the_auto_manager_shares_the_active_and_announce_limits)
{
    struct row
    {
        int downloads;
        int active;
        int dht;
        std::vector<bool> running;
        std::vector<bool> dht_announcing;
    };
    row const rows[] = {
        // No active torrent at all: every download stays paused.
        {3, 0, 88, {false, false, false}, {false, false, false}},
        // One DHT announcer: the first one started.
        {3, 500, 1, {true, true, true}, {true, false, false}},
        // Unlimited downloads, two active in all.
        {-1, 2, 88, {true, true, false}, {true, true, false}},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(std::to_string(r.downloads) + " " + std::to_string(r.active) + " " + std::to_string(r.dht));
        session s(session_params(queue_limits(r.downloads, r.active, r.dht), {}));
        auto const ts = add_auto_managed(s, 3);
        EXPECT_EQ(run_auto_manager(s, ts), r.running);
        std::vector<bool> const dht = s.sync_call_ret([&](aux::session_impl&) {
            std::vector<bool> out;
            for (auto const& t : ts) out.push_back(t->announces_to_dht());
            return out;
        });
        EXPECT_EQ(dht, r.dht_announcing);
    }
}

TEST(session_tick, a_paused_session_leaves_the_torrents_as_they_are)
{
    session s(session_params(queue_limits(1, 500), {}));
    auto const ts = add_auto_managed(s, 2);
    run_auto_manager(s, ts);
    s.pause();
    // Both would change places if the run went ahead.
    s.sync_call([&](aux::session_impl&) { ts[1]->set_queue_position(queue_position_t(0)); });
    auto const paused_flags = [&] {
        return s.sync_call_ret([&](aux::session_impl& impl) {
            impl.recalculate_auto_managed_torrents();
            std::vector<bool> out;
            for (auto const& t : ts) out.push_back(bool(t->flags() & torrent_flags::paused));
            return out;
        });
    };
    EXPECT_EQ(paused_flags(), (std::vector<bool>{false, true}));
}

TEST(session_tick, a_trigger_waits_for_a_pending_run_and_within_a_second_of_one_for_the_tick)
{
    settings_pack p = test::quiet_settings();
    p.set_int(settings_pack::auto_manage_interval, 100);
    session s(session_params(p, {}));
    // The tick's first second runs the auto-manager and starts the countdown.
    int countdown = 0;
    for (int i = 0; i < 300 && countdown == 0; ++i)
    {
        std::this_thread::sleep_for(10ms);
        countdown = s.sync_call_ret([](aux::session_impl& impl) { return impl.auto_manage_countdown(); });
    }
    ASSERT_GT(countdown, 90);

    // A second after that run, a trigger posts a run; a second trigger before it ran does nothing.
    std::this_thread::sleep_for(1100ms);
    s.sync_call([](aux::session_impl& impl) {
        int const before = impl.auto_manage_countdown();
        impl.trigger_auto_manage();
        impl.trigger_auto_manage();
        EXPECT_EQ(impl.auto_manage_countdown(), before);
    });
    // Once the posted run has run, a trigger within its second leaves the run to the next tick.
    int after = -1;
    for (int i = 0; i < 50 && after != 0; ++i)
        after = s.sync_call_ret([](aux::session_impl& impl) {
            impl.trigger_auto_manage();
            return impl.auto_manage_countdown();
        });
    EXPECT_EQ(after, 0);
}

TEST(session_tick, a_queued_torrent_is_scraped_when_the_countdown_runs_out)
{
    std::string const ih(20, '\x5a');
    std::string const body = "d5:filesd20:" + ih + "d8:completei3e10:downloadedi9e10:incompletei4eeee";
    test::scripted_http_server server({{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size())
                                        + "\r\nConnection: close\r\n\r\n" + body}});
    // No download may run, so the torrent stays queued: paused and auto-managed.
    settings_pack p = queue_limits(0, 0);
    // A loopback tracker may not be scraped otherwise.
    p.set_bool(settings_pack::ssrf_mitigation, false);
    // The per-second work on every tick: the first scrape's 180 s pass in as many ticks.
    p.set_int(settings_pack::tick_interval, -1);
    session s(session_params(p, {}));
    add_torrent_params atp = test::magnet_params(info_hash_t(sha1_hash(ih.data())));
    atp.trackers = {"http://127.0.0.1:" + std::to_string(server.port()) + "/announce"};
    atp.flags |= torrent_flags::auto_managed | torrent_flags::paused;
    s.add_torrent(atp);

    std::vector<std::string> replies;
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (replies.empty() && std::chrono::steady_clock::now() < deadline)
    {
        s.wait_for_alert(100ms);
        for (auto const* a : test::alerts_of<scrape_reply_alert>(test::pop(s))) replies.push_back(a->message());
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_NE(replies[0].find("scrape reply: 4 3"), std::string::npos) << replies[0];
    // The tracker heard the scrape and nothing else: a queued torrent does not announce.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_TRUE(server.request(0).starts_with("GET /scrape?info_hash=")) << server.request(0);
}

TEST(session_tick, the_clock_wrap_keeps_the_peer_lists_times_as_old_as_they_were)
{
    session s(test::quiet_params());
    // Paused, so that nothing connects to the peer and stamps it anew.
    add_torrent_params p = test::magnet_params(info_hash_t(auto_managed_hash(1)));
    p.flags |= torrent_flags::paused;
    auto const t = s.add_torrent(p).lock_torrent();
    // The session clock near its 16-bit end, and a peer last connected 100 seconds before.
    struct stamps
    {
        int session_time = 0;
        int connected = 0;
        int unchoked = 0;
    };
    aux::torrent_peer* entry = nullptr;
    stamps const before = s.sync_call_ret([&](aux::session_impl& impl) {
        impl.set_session_start_time(clock_type::now() - 65001s);
        entry = t->add_peer(aux::tcp_endpoint(boost::asio::ip::make_address("10.0.0.1"), 6881), peer_info::tracker, {});
        int const now = impl.session_time();
        if (entry != nullptr)
        {
            entry->last_connected = std::uint16_t(now - 100);
            entry->last_optimistic_unchoke = std::uint16_t(now - 200);
        }
        return stamps{now, now - 100, now - 200};
    });
    ASSERT_NE(entry, nullptr);

    // The next second's tick moves the clock back four hours, however late it runs.
    stamps after;
    for (int i = 0; i < 3000 && after.session_time == 0; ++i)
    {
        std::this_thread::sleep_for(10ms);
        s.sync_call([&](aux::session_impl& impl) {
            int const now = impl.session_time();
            if (now < 60000) after = {now, entry->last_connected, entry->last_optimistic_unchoke};
        });
    }
    ASSERT_NE(after.session_time, 0);
    EXPECT_GE(after.session_time, before.session_time - 14400);
    // The peer's times moved with the clock: it is still 100 and 200 seconds older than the start.
    EXPECT_EQ(after.connected, before.connected - 14400);
    EXPECT_EQ(after.unchoked, before.unchoked - 14400);
}

} // namespace
} // namespace quillon
