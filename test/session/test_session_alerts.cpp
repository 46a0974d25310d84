// Tests the session's alert hand-over, statistics alerts, legacy status and pausing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quillon/log_alerts.hpp"
#include "quillon/stats_alerts.hpp"
#include "support/running_session.hpp"

namespace quillon {
namespace {

using aux::session_impl;
using namespace test;
using namespace std::chrono_literals;

// The one DHT record posted here lets the test tell waiting from taking: however often
// wait_for_alert is called, the record must still be there for pop at the end.
TEST(session_alerts, wait_for_alert_returns_the_dummy_and_removes_nothing)
{
    session s(quiet_params());
    // Alerts left over from the session's start would make the first two waits return a pointer
    // instead of null.
    drain(s);
    EXPECT_EQ(s.wait_for_alert(0ms), nullptr);
    EXPECT_EQ(s.wait_for_alert(20ms), nullptr);

    s.post_dht_stats();
    alert* const a = s.wait_for_alert(10s);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type(), -1);
    EXPECT_STREQ(a->what(), "dummy");
    EXPECT_EQ(a->message(), "");
    EXPECT_EQ(a->category(), alert_category_t{});
    // Still pending: the same placeholder again, then the real alert.
    EXPECT_EQ(s.wait_for_alert(0ms), a);
    EXPECT_EQ(alerts_of<dht_stats_alert>(pop(s)).size(), 1u);
}

TEST(session_alerts, a_host_thread_waiting_wakes_on_an_alert_from_the_network_thread)
{
    session s(quiet_params());
    drain(s);
    std::atomic<bool> woke{false};
    // woke turns true only if the wait returned a pointer; a wait that runs out its 30 seconds
    // returns null and leaves it false.
    std::thread host([&] { woke = s.wait_for_alert(30s) != nullptr; });
    // The waiter blocks on the alert queue alone, so network-thread calls still run.
    flush(s);
    // It does not matter whether the host thread is blocked yet. Nothing here pops the alert, so a
    // wait that starts late finds it pending and returns at once.
    s.post_session_stats();
    host.join();
    EXPECT_TRUE(woke);
}

TEST(session_alerts, the_notify_function_runs_once_per_generation)
{
    session s(quiet_params());
    drain(s);
    std::atomic<int> calls{0};
    s.set_alert_notify([&] { ++calls; });
    // Setting the function while the queue is empty must not call it.
    EXPECT_EQ(calls, 0);
    s.post_dht_stats();
    s.post_dht_stats();
    s.post_session_stats();
    flush(s);
    EXPECT_EQ(calls, 1);
    // Two DHT records, the statistics header and one snapshot make four alerts, yet the function
    // ran once. Popping them starts the next generation, so the next post brings calls to 2.
    EXPECT_EQ(pop(s).size(), 4u);
    s.post_dht_stats();
    flush(s);
    EXPECT_EQ(calls, 2);
    // calls is declared after the session and so is destroyed first; the function holds a
    // reference to it and must be gone before an alert of the closing session could run it.
    s.set_alert_notify({});
}

TEST(session_alerts, stats_header_comes_once_before_the_first_snapshot)
{
    session s(quiet_params());
    drain(s);
    s.post_session_stats();
    s.post_session_stats();
    flush(s);
    std::vector<alert*> const alerts = pop(s);
    // Two requests give three alerts, as the second brings a snapshot without another header.
    ASSERT_EQ(alerts.size(), 3u);
    EXPECT_NE(dynamic_cast<session_stats_header_alert const*>(alerts[0]), nullptr);
    EXPECT_NE(dynamic_cast<session_stats_alert const*>(alerts[1]), nullptr);
    EXPECT_NE(dynamic_cast<session_stats_alert const*>(alerts[2]), nullptr);
    auto const* snapshot = static_cast<session_stats_alert const*>(alerts[1]);
    EXPECT_EQ(snapshot->counters()[aux::counters::limiter_up_queue], 0);
    // The tick count depends on how long the session has run, so only a lower bound can be
    // checked.
    EXPECT_GE(snapshot->counters()[aux::counters::on_tick_counter], 1);
}

TEST(session_alerts, dht_stats_without_a_dht_is_one_empty_record)
{
    session s(quiet_params());
    drain(s);
    s.post_dht_stats();
    flush(s);
    auto const stats = alerts_of<dht_stats_alert>(pop(s));
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_TRUE(stats[0]->active_requests.empty());
    EXPECT_TRUE(stats[0]->routing_table.empty());
    EXPECT_TRUE(stats[0]->nid.is_all_zeros());
    EXPECT_EQ(stats[0]->local_endpoint, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("0.0.0.0"), 0));
}

TEST(session_alerts, legacy_status_reads_the_counters)
{
    session s(quiet_params());
    // The counters are set on the network thread, and sync_call returns after the lambda has run,
    // so status() below sees them. The values differ from each other, so a field filled from the
    // wrong counter shows.
    s.sync_call([](session_impl& i) {
        auto& c = i.stats_counters();
        c.set_value(aux::counters::num_peers_connected, 7);
        c.set_value(aux::counters::recv_redundant_bytes, 11);
        c.set_value(aux::counters::num_stopped_torrents, 2);
        c.set_value(aux::counters::num_seeding_torrents, 3);
        c.set_value(aux::counters::num_utp_idle, 4);
        c.set_value(aux::counters::utp_packet_loss, 5);
        c.set_value(aux::counters::has_incoming_connections, 1);
        i.sent_bytes(100, 20);
    });
    session_status const st = s.status();
    EXPECT_EQ(st.num_peers, 7);
    EXPECT_EQ(st.total_redundant_bytes, 11);
    // 2 stopped and 3 seeding make 5 although no torrent was added: the count comes from the
    // counters, not from a list of torrents.
    EXPECT_EQ(st.torrent_count, 5);
    EXPECT_EQ(st.paused_torrent_count, 2);
    EXPECT_EQ(st.utp_stats.num_idle, 4);
    EXPECT_EQ(st.utp_stats.packet_loss, 5);
    EXPECT_TRUE(st.has_incoming_connections);
    EXPECT_EQ(st.total_payload_upload, 100);
    // sent_bytes was given 100 payload bytes and 20 others: the payload total holds the 100 alone,
    // this one 100 + 20 = 120.
    EXPECT_EQ(st.total_upload, 120);
    EXPECT_EQ(st.allowed_upload_slots, 8);
    EXPECT_EQ(st.dht_nodes, 0);
    EXPECT_TRUE(st.active_requests.empty());
    EXPECT_EQ(st.dht_upload_rate, 0);
    EXPECT_EQ(st.tracker_upload_rate, 0);
}

TEST(session_alerts, legacy_status_counts_every_torrents_peer_list_entries)
{
    session s(quiet_params());
    EXPECT_EQ(s.status().peer_list_entries, 0);
    // The id becomes the first byte of the hash, so each call adds another torrent instead of
    // finding an earlier one.
    auto const with_peers = [&](std::uint8_t id, std::vector<char const*> const& peers) {
        sha1_hash h;
        h[0] = id;
        add_torrent_params p = magnet_params(info_hash_t(h));
        for (char const* a : peers) p.peers.emplace_back(boost::asio::ip::make_address(a), 6881);
        s.add_torrent(p);
    };
    with_peers(1, {"127.0.0.2", "127.0.0.3"});
    with_peers(2, {"127.0.0.4"});
    with_peers(3, {});
    // 2 + 1 + 0: a torrent without peers adds nothing.
    EXPECT_EQ(s.status().peer_list_entries, 3);
}

TEST(session_alerts, pause_logs_once_and_reaches_every_torrent)
{
    session s(quiet_params());
    auto const t = add_recording_torrent(s);
    drain(s);
    s.pause();
    s.pause();
    EXPECT_TRUE(s.is_paused());
    std::vector<std::string> const logs = log_lines(pop(s));
    EXPECT_EQ(std::ranges::count(logs, std::string(" *** session paused ***")), 1);
    s.resume();
    s.resume();
    EXPECT_FALSE(s.is_paused());
    // One entry for each change of state: the repeated pause and the repeated resume never reached
    // the torrent.
    EXPECT_EQ(t->session_paused, (std::vector<bool>{true, false}));
}

TEST(session_alerts, caller_thread_operations_throw_115_once_the_session_is_gone)
{
    // Declared outside the block so that it outlives the session, which is destroyed at the
    // closing brace.
    session_handle h;
    {
        session s(quiet_params());
        h = s;
    }
    // A call that returns normally is recorded as a failure without ending the test, so the
    // remaining calls are still checked.
    auto const expect_115 = [](auto&& f) {
        try
        {
            f();
            ADD_FAILURE() << "no exception";
        }
        catch (system_error const& e)
        {
            EXPECT_EQ(e.code(), errors::make_error_code(errors::invalid_session_handle));
        }
    };
    std::vector<alert*> alerts;
    expect_115([&] { h.pop_alerts(&alerts); });
    expect_115([&] { h.wait_for_alert(0ms); });
    expect_115([&] { h.set_alert_notify([] {}); });
    expect_115([&] { h.apply_settings(settings_pack()); });
    expect_115([&] { h.get_settings(); });
}

} // namespace
} // namespace quillon
