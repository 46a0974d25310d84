// The session's DHT: its start after the router lookups, the announce pacing, the host's
// operations with and without a DHT, and sessions on loopback that form one DHT.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quillon/aux/session_impl.hpp"
#include "quillon/bencode.hpp"
#include "quillon/dht_alerts.hpp"
#include "quillon/hasher.hpp"
#include "quillon/hex.hpp"
#include "quillon/kademlia/dht_state.hpp"
#include "quillon/session.hpp"
#include "quillon/stats_alerts.hpp"
#include "support/alert_helpers.hpp"
#include "support/dht_sessions.hpp"
#include "support/session_transfer.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;

// A queued announce waits at most 4000 ms, and less if the normal spread is already shorter. Zero
// torrents count as one, so there is no division by zero, and the result never drops below 1 ms.
TEST(session_dht, announce_delay_spreads_the_interval_over_the_torrents)
{
    struct row
    {
        // In seconds, while ms is the expected delay in milliseconds.
        int interval;
        int torrents;
        bool queued;
        int ms;
    };
    // 900 s over 2000 torrents is 900000 / 2000 = 450 ms, queued or not. One second over 5000
    // torrents would be 0.2 ms and is raised to 1 ms. One queued torrent gets 4000 ms instead of
    // the full 900000 ms.
    for (row const r :
         {row{900, 1, false, 900000}, row{900, 0, false, 900000}, row{900, 900, false, 1000},
          row{900, 2000, false, 450}, row{1, 5000, false, 1}, row{900, 1, true, 4000}, row{900, 2000, true, 450}})
        EXPECT_EQ(aux::announce_timer_delay(r.interval, r.torrents, r.queued), std::chrono::milliseconds(r.ms))
            << r.interval << " s over " << r.torrents << (r.queued ? " queued" : "");
}

// Pops alerts, kept as text in `seen`, until `done` holds for a batch, for at most `limit`.
template <typename Done>
bool wait_for_alerts(session& s, std::vector<std::string>& seen, Done done, std::chrono::seconds limit = 60s)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    // The predicate runs at least once, even on an empty batch, and is tested before the deadline,
    // so a condition that already holds succeeds whatever the limit.
    for (;;)
    {
        std::vector<alert*> alerts;
        s.pop_alerts(&alerts);
        // The text is stored before the predicate runs, so a predicate may look at the batch's
        // typed alerts or at everything seen so far.
        for (alert const* a : alerts) seen.push_back(std::string(a->what()) + ": " + a->message());
        if (done(alerts)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The short wait bounds how long a condition that posts no alert, such as
        // is_dht_running(), goes unchecked. It also means the call can overrun its limit by up to
        // about 200 ms.
        s.wait_for_alert(200ms);
    }
}

// Matches a whole entry, not a part: the line must be the complete message, because
// wait_for_alerts stores what(), a colon and a space, then message().
bool logged(std::vector<std::string> const& seen, std::string const& line)
{
    return std::ranges::find(seen, "log: " + line) != seen.end();
}

settings_pack with_session_log(settings_pack p)
{
    // Adds the category to the mask the pack already has; setting it alone would switch off the
    // alerts the other settings asked for.
    p.set_int(settings_pack::alert_mask,
              p.get_int(settings_pack::alert_mask)
                  | static_cast<int>(static_cast<std::uint32_t>(alert_category::session_log)));
    return p;
}

TEST(session_dht, starts_once_every_router_lookup_is_done_and_reports_the_failed_one)
{
    // The first router is a literal address and the second a name under the reserved test domain,
    // so one lookup succeeds and the other fails.
    session s(with_session_log(test::dht_loopback_settings("127.0.0.1:7,unknown.test:8")));
    std::vector<std::string> seen;
    ASSERT_TRUE(wait_for_alerts(s, seen, [&](auto const&) { return s.is_dht_running(); }))
        << ::testing::PrintToString(seen);
    // The failed lookup was posted before the start it let happen.
    wait_for_alerts(s, seen, [](auto const&) { return true; });
    auto const error = std::ranges::find_if(seen, [](std::string const& a) { return a.starts_with("dht_error"); });
    ASSERT_NE(error, seen.end()) << ::testing::PrintToString(seen);
    EXPECT_NE(error->find("hostname_lookup"), std::string::npos) << *error;
    // Entries keep the order in which they were popped, so comparing the two positions compares
    // the order of the events. The text also requires that no lookup was outstanding at the start.
    auto const started = std::ranges::find(seen, "log: starting DHT, running: false, router lookups: 0");
    EXPECT_LT(error, started) << ::testing::PrintToString(seen);
    // Both the DHT's switch and the list's own action resolve the list at the start.
    auto const routers = s.sync_call_ret([](aux::session_impl& impl) { return impl.dht_router_nodes(); });
    ASSERT_FALSE(routers.empty());
    // The same endpoint may be listed more than once, so each entry is compared instead of
    // counting them. The name that failed to resolve must not have added an entry.
    for (udp::endpoint const& r : routers) EXPECT_EQ(r, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 7));
}

TEST(session_dht, a_bootstrap_list_without_entries_leaves_the_dht_off)
{
    session s(with_session_log(test::dht_loopback_settings("no port here")));
    std::vector<std::string> seen;
    // Waiting for the parse error first makes the check below meaningful: the list has been
    // handled by then, so the DHT is off because of it and not just because it is early.
    ASSERT_TRUE(wait_for_alerts(s, seen, [&](auto const&) {
        return logged(seen, "ERROR: failed to parse DHT bootstrap list: no port here");
    })) << ::testing::PrintToString(seen);
    EXPECT_FALSE(s.is_dht_running());
}

TEST(session_dht, nodes_learnt_while_off_go_to_the_next_start)
{
    session s(test::quiet_settings_without_logs());
    s.add_dht_node({"127.0.0.1", 9});
    // Reads the list on the network thread, which owns the session's state.
    auto pending = [&] { return s.sync_call_ret([](aux::session_impl& impl) { return impl.pending_dht_nodes(); }); };
    std::vector<std::string> seen;
    // Polled, so that the test does not depend on the node being listed as soon as add_dht_node
    // returns.
    ASSERT_TRUE(wait_for_alerts(s, seen, [&](auto const&) { return pending().size() == 1; }));
    s.apply_settings(test::dht_loopback_settings(""));
    ASSERT_TRUE(wait_for_alerts(s, seen, [&](auto const&) { return s.is_dht_running(); }));
    // The start must take the waiting nodes out of the list, or a later start would be given them
    // again.
    EXPECT_TRUE(pending().empty());
    s.stop_dht();
    EXPECT_FALSE(s.is_dht_running());
}

TEST(session_dht, without_a_dht_the_operations_post_nothing_and_the_stats_one_empty_record)
{
    session s(test::quiet_settings_without_logs());
    s.dht_get_item(sha1_hash("abcdefghijklmnopqrst"));
    s.dht_get_item(std::array<char, 32>{}, "salt");
    s.dht_put_item(entry("value"));
    bool called = false;
    s.dht_put_item(std::array<char, 32>{},
                   [&](entry&, std::array<char, 64>&, std::int64_t&, std::string const&) { called = true; });
    s.dht_get_peers(sha1_hash("abcdefghijklmnopqrst"));
    s.dht_announce(sha1_hash("abcdefghijklmnopqrst"), 1, {});
    s.dht_live_nodes(sha1_hash("abcdefghijklmnopqrst"));
    s.dht_sample_infohashes(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9), sha1_hash());
    // Asked for last, so that its alert marks the point by which the operations above have had
    // their turn.
    s.post_dht_stats();
    std::vector<std::string> seen;
    ASSERT_TRUE(wait_for_alerts(s, seen, [&](auto const&) {
        return std::ranges::any_of(seen, [](std::string const& a) { return a.starts_with("dht_stats"); });
    }));
    // The prefix matches every DHT alert, the stats record included, so a count of one means that
    // no other operation posted anything.
    EXPECT_EQ(std::ranges::count_if(seen, [](std::string const& a) { return a.starts_with("dht"); }), 1)
        << ::testing::PrintToString(seen);
    EXPECT_FALSE(called);
    EXPECT_EQ(s.dht_state().type(), entry::undefined_t);
}

// A saved state is bencoded and decoded again, within limits: one nested too deep switches the DHT on
// in the settings but loads and starts nothing; a good one starts the DHT with its node id.
TEST(session_dht, start_dht_with_a_state_starts_from_it_and_with_one_that_does_not_decode_loads_nothing)
{
    session s(test::quiet_settings_without_logs());
    entry deep = entry::list_type();
    // Each round wraps the previous value in one more list: 150 rounds around the empty list give
    // 151 levels.
    for (int i = 0; i < 150; ++i) deep = entry::list_type{deep};
    s.start_dht(deep);
    // The setting and the running state are separate: a state that fails to decode leaves the
    // switch on with no DHT behind it.
    EXPECT_TRUE(s.get_settings().get_bool(settings_pack::enable_dht));
    EXPECT_FALSE(s.is_dht_running());
    EXPECT_EQ(s.dht_state().type(), entry::undefined_t);

    // Exactly 20 characters, the size of a SHA-1 hash.
    sha1_hash const id("a saved DHT node id!");
    dht::dht_state saved;
    saved.nids.emplace_back(boost::asio::ip::make_address("127.0.0.1"), id);
    // The switch is already on from the failed attempt, so this also shows that a second start_dht
    // call with a good state still starts the DHT.
    s.start_dht(dht::save_dht_state(saved));
    EXPECT_TRUE(s.is_dht_running());
    entry const state = s.dht_state();
    entry const* ids = state.find_key("node-id");
    ASSERT_NE(ids, nullptr);
    ASSERT_EQ(ids->list().size(), 1u);
    // Only the first 20 bytes of the entry are the node id, so whatever follows them is left out
    // of the comparison.
    EXPECT_EQ(ids->list().front().string().substr(0, 20), std::string(id.data(), id.size()));
}

// Saved parameters, written and read back, then handed to either constructor: the DHT starts on the
// saved node id of its listen address and bootstraps from the saved node, as no router is given.
TEST(session_dht, a_session_made_from_saved_parameters_starts_its_dht_from_their_state)
{
    // Gives the saved state a node that is really listening, so the bootstrap below can get an
    // answer.
    test::dht_sessions known(1);
    address const loopback = boost::asio::ip::make_address("127.0.0.1");
    sha1_hash const id("a saved DHT node id!");
    session_params saved(test::dht_loopback_settings(""), {});
    // Port 0 lets the system pick a free port. The saved id is stored with an address only, so it
    // still applies when the port differs from run to run.
    saved.settings.set_str(settings_pack::listen_interfaces, "127.0.0.1:0");
    saved.settings.set_int(settings_pack::alert_mask,
                           static_cast<int>(static_cast<std::uint32_t>(alert_category::dht_log)));
    saved.dht_state.nids.emplace_back(loopback, id);
    saved.dht_state.nodes.emplace_back(loopback, known.sessions.front()->listen_port());
    std::vector<char> const bytes = write_session_params_buf(saved);

    for (bool const by_reference : {true, false})
    {
        SCOPED_TRACE(by_reference ? "session(session_params const&)" : "session(session_params&&)");
        // Decoded afresh in each round, since one of the two constructors is given the parameters
        // as an rvalue and may empty them.
        session_params read = read_session_params(bytes);
        auto const s =
            by_reference ? std::make_unique<session>(std::as_const(read)) : std::make_unique<session>(std::move(read));
        std::vector<std::string> seen;
        ASSERT_TRUE(wait_for_alerts(*s, seen, [&](auto const&) { return s->status().dht_nodes > 0; }))
            << ::testing::PrintToString(seen);
        auto logged_part = [&](std::string const& part) {
            return std::ranges::any_of(seen, [&](std::string const& a) { return a.find(part) != std::string::npos; });
        };
        EXPECT_TRUE(logged_part("starting 127.0.0.1 DHT tracker with node id: " + to_hex({id.data(), id.size()})))
            << ::testing::PrintToString(seen);
        EXPECT_TRUE(logged_part("bootstrapping with 1 nodes")) << ::testing::PrintToString(seen);
        // Guards against a start that ran before the saved state was in place, even if a second
        // one followed with the node.
        EXPECT_FALSE(logged_part("bootstrapping with 0 nodes")) << ::testing::PrintToString(seen);
        entry const state = s->dht_state();
        ASSERT_NE(state.find_key("node-id"), nullptr);
        EXPECT_EQ(state.find_key("node-id")->list().front().string().substr(0, 20), std::string(id.data(), id.size()));
    }
}

TEST(session_dht, sessions_on_loopback_store_and_find_an_immutable_item)
{
    test::dht_sessions dht(3);
    ASSERT_TRUE(dht.populated(1));
    session& writer = *dht.sessions[1];
    session& reader = *dht.sessions[2];

    entry const value("a value stored in the DHT");
    sha1_hash const target = writer.dht_put_item(value);
    std::vector<char> encoded;
    bencode(encoded, value);
    // The target of an immutable item is the SHA-1 of its bencoded form, here the 25-character
    // string with the prefix 25: in front.
    EXPECT_EQ(target, hasher(encoded).final());

    std::vector<std::string> seen;
    int stored = 0;
    // A put that reached no node reports zero and keeps the wait going. The reader asks only after
    // at least one node has stored the value, so its lookup cannot run ahead of the put.
    ASSERT_TRUE(wait_for_alerts(writer, seen, [&](std::vector<alert*> const& alerts) {
        for (auto const* a : test::alerts_of<dht_put_alert>(alerts))
        {
            EXPECT_EQ(a->target, target);
            stored = a->num_success;
        }
        return stored > 0;
    })) << ::testing::PrintToString(seen);

    entry found;
    reader.dht_get_item(target);
    ASSERT_TRUE(wait_for_alerts(reader, seen, [&](std::vector<alert*> const& alerts) {
        // Alerts for other targets are ignored, and an alert without a value leaves found
        // undefined, so the wait continues until the item arrives or time runs out.
        for (auto const* a : test::alerts_of<dht_immutable_item_alert>(alerts))
            if (a->target == target) found = a->item;
        return found.type() != entry::undefined_t;
    })) << ::testing::PrintToString(seen);
    EXPECT_EQ(found, value);
}

TEST(session_dht, a_running_dht_reports_its_state_its_nodes_and_its_stats)
{
    test::dht_sessions dht(2);
    ASSERT_TRUE(dht.populated(1));
    session& s = *dht.sessions[1];

    entry const state = s.dht_state();
    ASSERT_NE(state.find_key("node-id"), nullptr);
    entry const* nodes = state.find_key("nodes");
    ASSERT_NE(nodes, nullptr);
    EXPECT_FALSE(nodes->list().empty());

    entry saved;
    s.save_state(saved, save_state_flags::save_dht_state);
    EXPECT_NE(saved.find_key("dht state"), nullptr);
    // The same state must also come out through the session_params path. Here at() throws if the
    // key is absent, which fails the test too.
    EXPECT_FALSE(
        write_session_params(s.session_state(save_state_flags::save_dht_state)).dict().at("dht state").dict().empty());

    s.post_dht_stats();
    std::vector<std::string> seen;
    sha1_hash nid;
    ASSERT_TRUE(wait_for_alerts(s, seen, [&](std::vector<alert*> const& alerts) {
        auto const all = test::alerts_of<dht_stats_alert>(alerts);
        if (all.empty()) return false;
        // Copied out of the alert because the id is needed after the wait, both for the check and
        // for the live nodes request.
        nid = all.front()->nid;
        EXPECT_EQ(all.front()->local_endpoint.port(), s.listen_port());
        EXPECT_FALSE(all.front()->routing_table.empty());
        return true;
    }));
    EXPECT_NE(nid, sha1_hash());

    s.dht_live_nodes(nid);
    std::vector<aux::dht_node> live;
    ASSERT_TRUE(wait_for_alerts(s, seen, [&](std::vector<alert*> const& alerts) {
        auto const all = test::alerts_of<dht_live_nodes_alert>(alerts);
        if (all.empty()) return false;
        live = all.front()->nodes();
        return true;
    }));
    ASSERT_FALSE(live.empty());
    // With two sessions in this DHT, the only other node that this one can know is the first
    // session.
    EXPECT_EQ(live.front().second.port(), dht.sessions[0]->listen_port());
}

TEST(session_dht, a_magnet_link_finds_its_seeder_through_the_dht)
{
    // Announces every second, so that the seeder's announce follows the table filling up.
    test::dht_sessions dht(3, 1);
    ASSERT_TRUE(dht.populated(1));
    session& seeder = *dht.sessions[1];
    session& downloader = *dht.sessions[2];

    test::temp_folder const seed_dir;
    test::temp_folder const download_dir;
    std::vector<test::creator_file> const files{{"a", 70000}, {"b", 20001}};
    auto const ti = test::make_shared_folder_torrent(seed_dir.path(), files, 16384, create_flags::v1_only, 7);
    test::transfer_log seed_log;
    ASSERT_TRUE(test::seed_torrent(seeder, seed_log, ti, seed_dir.path()));

    // The magnet carries the hashes and a save path but no tracker or peer, so the downloader has
    // to learn the seeder's address by itself.
    add_torrent_params magnet;
    magnet.info_hashes = ti->info_hashes();
    magnet.save_path = download_dir.path();
    torrent_handle const h = downloader.add_torrent(magnet);
    test::transfer_log log;
    ASSERT_TRUE(test::finish_download(downloader, log, h));
    // The magnet holds no file or piece information, so the metadata must have come from the
    // seeder, and exactly once.
    EXPECT_EQ(log.metadata_received, 1);
    test::expect_downloaded(log, ti->num_pieces(), files, seed_dir, download_dir);
}

} // namespace
} // namespace quillon
