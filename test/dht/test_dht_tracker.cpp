// The DHT tracker: which datagrams reach the nodes, the rate limit and send budget, the send path
// and its family switch, ICMP errors, joined item results and the saved state.
#include "quillon/kademlia/dht_tracker.hpp"

#include "quillon/aux/counters.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/kademlia/dht_storage.hpp"
#include "quillon/kademlia/dos_blocker.hpp"
#include "quillon/session_status.hpp"
#include "quillon/settings_pack.hpp"

#include "dht/ed25519_keys.hpp"
#include "dht/node_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace quillon::dht {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using namespace std::chrono_literals;
using namespace std::string_literals;

// One datagram captured by the fixture's send callback. The bytes are copied out of the callback's
// span, so a test can decode them long after the tracker's own buffer is gone, and the serial
// tells which listen socket was used.
struct sent_datagram
{
    std::uint32_t socket;
    udp::endpoint to;
    std::string bytes;
};

// Runs a real tracker over real storage, with the network replaced by a recording callback and the
// time by a hand-moved clock. The callback captures this, so a fixture must stay where it was
// built. Tests reach the settings, counters and storage directly, as the tracker was given these
// same objects.
struct tracker_fixture
{
    tracker_fixture()
    {
        // Both address restrictions go off before the tracker is built, because tests place
        // neighbouring addresses such as fd00::2 and fd00::3 in one routing table and count both.
        settings.set_bool(settings_pack::dht_restrict_routing_ips, false);
        settings.set_bool(settings_pack::dht_restrict_search_ips, false);
        tracker = std::make_shared<dht_tracker>(
            &log, ios,
            [this](aux::listen_socket_handle const& s, udp::endpoint const& ep, std::span<char const> b, error_code& ec,
                   aux::udp_send_flags_t) {
                // Read at each send, so a test can turn failure on midway. A failed datagram
                // reports its error through ec and is not recorded in sent.
                if (fail_sends)
                {
                    ec = boost::asio::error::network_unreachable;
                    return;
                }
                sent.push_back({s.serial(), ep, std::string(b.data(), b.size())});
            },
            settings, counters, *storage, dht_state(), clock.function());
    }

    // Timers armed by start() hold the tracker; cancelled, their handlers run and let it go.
    ~tracker_fixture()
    {
        tracker->stop();
        // An io_context that has run out of work stays stopped, and run() would then return at
        // once without calling the cancelled handlers. The restart makes the next line work for
        // tests that ran the context themselves.
        ios.restart();
        ios.run();
    }

    // Registers a socket that is never opened, then tells the tracker about it. The order of calls
    // fixes the index in sockets, which packet() and several tests use to choose the receiving
    // socket.
    aux::listen_socket_handle add_socket(char const* ip)
    {
        sockets.push_back(test::unopened_listen_socket(ip));
        aux::listen_socket_handle const h(sockets.back());
        tracker->new_socket(h);
        return h;
    }

    // Delivers bytes as if they had arrived on the given socket. The result says whether the
    // tracker took the datagram, not whether it answered. With no socket added yet, at() throws,
    // so add_socket() has to come first.
    bool packet(std::string const& bytes, udp::endpoint const& from, std::size_t socket = 0)
    {
        return tracker->incoming_packet(aux::listen_socket_handle(sockets.at(socket)), from, bytes);
    }

    // Swapping leaves sent empty, so each call returns just the datagrams sent since the one
    // before. Tests also call it for that effect alone, to discard earlier traffic.
    std::vector<sent_datagram> take_sent()
    {
        std::vector<sent_datagram> ret;
        ret.swap(sent);
        return ret;
    }

    boost::asio::io_context ios;
    settings_pack settings;
    test::recording_dht_observer log;
    // Moves only when a test changes now. Timers on ios still run in real time, so a test of a
    // timeout has to deal with both clocks.
    test::manual_clock clock;
    aux::counters counters;
    // The initializer reads settings, so this member must be declared after it.
    std::unique_ptr<dht_storage_interface> storage = dht_default_storage_constructor(settings);
    std::vector<std::shared_ptr<aux::listen_socket_t>> sockets;
    std::vector<sent_datagram> sent;
    bool fail_sends = false;
    // Declared last and so destroyed first, before the storage, counters, settings and context it
    // was built with.
    std::shared_ptr<dht_tracker> tracker;
};

// A complete bencoded query of 56 bytes: a 20-byte id under "a", the method, the transaction id
// "aa" and the message type.
std::string const ping = "d1:ad2:id20:" + std::string(20, 'p') + "e1:q4:ping1:t2:aa1:y1:qe";

// Each row follows one datagram to one of three ends: refused before it is counted, counted and
// then dropped, or passed on to the nodes. Being taken is separate from being dropped, since a
// filtered ping is both.
TEST(dht_tracker, datagrams_through_the_filter)
{
    ip_filter blocked;
    blocked.add_rule(make_address("10.9.0.0"), make_address("10.9.255.255"), ip_filter::blocked);

    struct row
    {
        std::string name;
        std::string bytes;
        char const* from;
        bool dark_internet;
        bool filter;
        // incoming_packet's result.
        bool taken;
        // Counted at all.
        bool counted;
        bool dropped;
        bool answered;
    };
    row const rows[] = {
        {"20 bytes", "d" + std::string(18, 'x') + "e", "10.0.0.5", false, false, false, false, false, false},
        {"a list", "l" + std::string(30, 'x') + "e", "10.0.0.5", false, false, false, false, false, false},
        {"ping", ping, "10.0.0.5", false, false, true, true, false, true},
        {"not bencoded", "d" + std::string(30, 'x') + "e", "10.0.0.5", false, false, false, true, true, false},
        {"dark internet", ping, "3.1.2.3", true, false, true, true, true, false},
        {"dark internet, last octet", ping, "56.0.0.1", true, false, true, true, true, false},
        {"lit internet", ping, "4.1.2.3", true, false, true, true, false, true},
        {"dark internet off", ping, "3.1.2.3", false, false, true, true, false, true},
        {"IPv6 is never dark", ping, "::3", true, false, true, true, false, false},
        {"filtered", ping, "10.9.0.5", false, true, true, true, true, false},
        {"filter off", ping, "10.9.0.5", false, false, true, true, false, true},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        // A fresh fixture for each row starts the counters at zero, so they can be compared with 0
        // or 1.
        tracker_fixture f;
        // Set after the tracker was built, so the rows depend on the tracker reading its settings
        // when a datagram arrives and not just at construction.
        f.settings.set_bool(settings_pack::dht_ignore_dark_internet, r.dark_internet);
        f.settings.set_bool(settings_pack::apply_filter_to_dht, r.filter);
        f.log.filter = &blocked;
        f.add_socket("10.0.0.1");
        udp::endpoint const from(make_address(r.from), 5000);
        EXPECT_EQ(f.packet(r.bytes, from), r.taken);
        EXPECT_EQ(f.counters[aux::counters::dht_messages_in], r.counted ? 1 : 0);
        // Dropped datagrams count with their full size too: the bytes did arrive.
        EXPECT_EQ(f.counters[aux::counters::dht_bytes_in], r.counted ? std::int64_t(r.bytes.size()) : 0);
        EXPECT_EQ(f.counters[aux::counters::dht_messages_in_dropped], r.dropped ? 1 : 0);
        auto const sent = f.take_sent();
        EXPECT_EQ(sent.size(), r.answered ? 1u : 0u);
        for (auto const& d : sent) EXPECT_EQ(d.to, from);
    }
}

// Covers both directions of traffic: the reply to an incoming ping and the query that add_node()
// sends on its own.
TEST(dht_tracker, every_message_sent_carries_our_version)
{
    tracker_fixture f;
    f.add_socket("10.0.0.1");
    f.packet(ping, udp::endpoint(make_address("10.0.0.5"), 5000));
    f.tracker->add_node(udp::endpoint(make_address("10.0.0.6"), 5000));
    auto const sent = f.take_sent();
    ASSERT_EQ(sent.size(), 2u);
    for (auto const& d : sent)
    {
        bdecode_node const m = bdecode(std::span<char const>(d.bytes));
        EXPECT_EQ(m.dict_find_string_value("v"), "QZ\x02\x12"s);
    }
    EXPECT_EQ(f.counters[aux::counters::dht_messages_out], 2);
    // Two IPv4 datagrams at 28 bytes each, 20 for the IP header and 8 for the UDP header.
    EXPECT_EQ(f.counters[aux::counters::sent_ip_overhead_bytes], 56);
}

// The socket passed to send_packet() is only a preference. When its family does not match the
// destination, the tracker looks for another socket that does, and drops the message if there is
// none.
TEST(dht_tracker, messages_go_out_through_a_socket_of_the_destination_s_family)
{
    tracker_fixture f;
    auto const v4 = f.add_socket("10.0.0.1");
    entry e;
    e["y"] = "r";
    udp::endpoint const v6_dest(make_address("fd00::9"), 1);
    EXPECT_FALSE(f.tracker->send_packet(v4, e, v6_dest));
    EXPECT_EQ(f.counters[aux::counters::dht_messages_out_dropped], 1);

    auto const v6 = f.add_socket("fd00::1");
    // The caller still names the IPv4 socket; the recorded serial below shows that the message
    // left through the IPv6 one.
    EXPECT_TRUE(f.tracker->send_packet(v4, e, v6_dest));
    auto const sent = f.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].socket, v6.serial());

    f.fail_sends = true;
    // Here a socket of the right family exists, so the failure can come only from the callback's
    // error. It counts as a dropped message just like a missing socket, taking the counter from 1
    // to 2.
    EXPECT_FALSE(f.tracker->send_packet(v4, e, udp::endpoint(make_address("10.0.0.9"), 1)));
    EXPECT_EQ(f.counters[aux::counters::dht_messages_out_dropped], 2);
}

// At 100 bytes a second, idle time earns quota and each message spends its size. One message may
// overdraw the budget, after which has_quota() stays false until enough time has passed.
TEST(dht_tracker, the_send_budget)
{
    tracker_fixture f;
    f.settings.set_int(settings_pack::dht_upload_rate_limit, 100);
    f.add_socket("10.0.0.1");

    // After three idle seconds the budget is three seconds' worth.
    f.clock.now += 3s;
    EXPECT_TRUE(f.tracker->has_quota());
    entry big;
    // With the version field added this encodes to 308 bytes, so the 300 earned become -8. The 200
    // ms below earn 20 more, which leaves 12 and restores the quota.
    big["x"] = std::string(290, 'x');
    f.tracker->send_packet(aux::listen_socket_handle(f.sockets[0]), big, udp::endpoint(make_address("10.0.0.9"), 1));
    EXPECT_FALSE(f.tracker->has_quota());
    f.clock.now += 200ms;
    EXPECT_TRUE(f.tracker->has_quota());

    // No rate: nothing is answered.
    f.settings.set_int(settings_pack::dht_upload_rate_limit, 0);
    // Discards the big message, so the check for an empty list sees nothing but a possible reply.
    f.take_sent();
    // Ten seconds would refill the budget at any positive rate; at zero they earn nothing. The
    // ping is still taken, but counted as dropped.
    f.clock.now += 10s;
    EXPECT_TRUE(f.packet(ping, udp::endpoint(make_address("10.0.0.5"), 5000)));
    EXPECT_TRUE(f.take_sent().empty());
    EXPECT_EQ(f.counters[aux::counters::dht_messages_in_dropped], 1);
}

// Follows one address through a whole ban: the count that triggers it, the single log line, the
// refusals while it lasts and the fresh start after it.
TEST(dos_blocker, bans_the_fiftieth_message_within_ten_seconds)
{
    test::recording_dht_observer log;
    test::manual_clock clock;
    dos_blocker b;
    address const a = make_address("10.0.0.5");
    // Messages 1 to 49 arrive at 10 ms to 490 ms and pass. The fiftieth comes at 500 ms, and the
    // log gives 490 ms because the window opened with the first message at 10 ms.
    for (int i = 1; i < 50; ++i) EXPECT_TRUE(b.incoming(a, clock.now + i * 10ms, &log)) << i;
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(b.incoming(a, clock.now + 500ms, &log));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "BANNING PEER [ ip: 10.0.0.5 time: 490 ms count: 50 ]");
    EXPECT_EQ(log.modules[0], dht_logger::tracker);
    EXPECT_FALSE(b.incoming(a, clock.now + 200s, &log));
    // Still inside the ban, which ends at 300.5 s. Messages refused meanwhile neither extend it
    // nor log again, as the unchanged line count and the next success show.
    EXPECT_FALSE(b.incoming(a, clock.now + 300s, &log));
    EXPECT_EQ(log.lines.size(), 1u);
    // The ban runs 300 s from the banning message; then a new window starts.
    EXPECT_TRUE(b.incoming(a, clock.now + 500ms + 300s, &log));
    EXPECT_TRUE(b.incoming(a, clock.now + 301s, &log));

    // Fifty messages spread over eleven seconds are no flood.
    dos_blocker slow;
    address const c = make_address("10.0.0.6");
    // The fiftieth message arrives 49 * 220 ms = 10.78 s after the first, just outside the
    // ten-second window. At 200 ms apart it would come after 9.8 s and be banned.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(slow.incoming(c, clock.now + i * 220ms, &log)) << i;
}

// Ten times the largest rate limit passed the int range: wrapped negative, it banned an address at
// its second message.
TEST(dos_blocker, the_largest_rate_limit_bans_nobody)
{
    test::manual_clock clock;
    dos_blocker b;
    b.set_rate_limit(std::numeric_limits<int>::max());
    address const a = make_address("10.0.0.5");
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(b.incoming(a, clock.now + i * 1ms, nullptr)) << i;
}

// The blocker follows a fixed number of addresses, twenty as this test fills it. A newcomer
// replaces the one with the fewest messages, so an address already banned for flooding is not
// forgotten to make room.
TEST(dos_blocker, a_new_address_takes_the_slot_of_the_least_active)
{
    test::manual_clock clock;
    dos_blocker b;
    // One message a second puts the ban at the tenth message within ten seconds, which keeps the
    // counts below small.
    b.set_rate_limit(1);
    // Twenty addresses with two messages each, but the 8th with one.
    for (int i = 0; i < 20; ++i)
    {
        address const a = make_address("10.0.1." + std::to_string(i));
        // Every message carries the same time, so no window runs out and only the counts decide.
        b.incoming(a, clock.now, nullptr);
        if (i != 8) b.incoming(a, clock.now, nullptr);
    }
    // Address 0 is banned at its tenth message...
    address const first = make_address("10.0.1.0");
    // Two messages were counted above, so the eighth call here is the tenth message.
    for (int i = 0; i < 8; ++i) b.incoming(first, clock.now, nullptr);
    EXPECT_FALSE(b.incoming(first, clock.now, nullptr));
    // ... and keeps its slot when a 21st address arrives: the 8th, with one message, is evicted.
    EXPECT_TRUE(b.incoming(make_address("10.0.2.1"), clock.now, nullptr));
    // Had the ban lost its slot, this would count as a first message and pass.
    EXPECT_FALSE(b.incoming(first, clock.now, nullptr));
    // So the 8th starts counting afresh: nine more messages pass, the tenth is banned.
    address const eighth = make_address("10.0.1.8");
    // With its old count of one kept, the ninth call here would be the tenth message and fail.
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(b.incoming(eighth, clock.now, nullptr)) << i;
    EXPECT_FALSE(b.incoming(eighth, clock.now, nullptr));
}

// Connection refused and host unreachable mean that the remote will not answer, so its query fails
// at once. The timed_out row is the control: it must leave the query alone.
TEST(dht_tracker, icmp_errors_fail_the_pending_query_to_that_endpoint)
{
    for (auto const& [ec, fails] :
         {std::pair{error_code(boost::system::errc::make_error_code(boost::system::errc::connection_refused)), true},
          std::pair{error_code(boost::system::errc::make_error_code(boost::system::errc::host_unreachable)), true},
          std::pair{error_code(boost::system::errc::make_error_code(boost::system::errc::timed_out)), false}})
    {
        tracker_fixture f;
        f.add_socket("10.0.0.1");
        udp::endpoint const ep(make_address("10.0.0.6"), 5000);
        // Sends a query to the endpoint, which gives incoming_error() something pending to fail.
        f.tracker->add_node(ep);
        // Clears the log, so the line searched for below can come only from incoming_error().
        f.log.take_lines();
        f.tracker->incoming_error(ec, ep);
        bool const found = std::find(f.log.lines.begin(), f.log.lines.end(), "PORT_UNREACHABLE [ ip: 10.0.0.6:5000 ]")
                           != f.log.lines.end();
        EXPECT_EQ(found, fails) << ec.message();
    }
}

// Two sockets make two nodes, and each runs its own lookup. With empty routing tables the lookups
// finish inside the call, so the results can be checked without running ios. The caller must hear
// one joined result, not one for each node.
TEST(dht_tracker, item_gets_across_nodes_report_once_after_the_last)
{
    tracker_fixture f;
    f.add_socket("10.0.0.1");
    f.add_socket("fd00::1");
    int calls = 0;
    bool empty = false;
    f.tracker->get_immutable_item(sha1_hash(std::string(20, 'x').data()), [&](item const& i) {
        ++calls;
        empty = i.empty();
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(empty);

    std::vector<bool> finals;
    f.tracker->get_mutable_item(public_key{}, [&](item const&, bool final) { finals.push_back(final); });
    // A single report, already marked final: a node that finds nothing causes no report of its
    // own.
    EXPECT_EQ(finals, std::vector<bool>{true});

    int stored = -1;
    f.tracker->put_immutable_item(entry("v"), [&](int n) { stored = n; });
    // Starts at -1 to tell a callback that reported zero stores from one that never ran.
    EXPECT_EQ(stored, 0);
}

// A query to a given endpoint goes out through the one node that can reach it, not through all of
// them.
TEST(dht_tracker, queries_for_one_node)
{
    tracker_fixture f;
    f.add_socket("10.0.0.1");
    bool called = false;
    // The only socket is IPv4, so nothing can be sent to this IPv6 endpoint, and the callback is
    // not run either.
    f.tracker->sample_infohashes(udp::endpoint(make_address("fd00::9"), 1), sha1_hash(),
                                 [&](auto const&, auto, int, auto, auto) { called = true; });
    EXPECT_TRUE(f.take_sent().empty());
    f.tracker->sample_infohashes(udp::endpoint(make_address("10.0.0.9"), 1), sha1_hash(),
                                 [&](auto const&, auto, int, auto, auto) { called = true; });
    EXPECT_EQ(f.take_sent().size(), 1u);
    // False for two reasons: the first query was never sent, and the second is still waiting for
    // its reply.
    EXPECT_FALSE(called);
    EXPECT_TRUE(f.tracker->live_nodes(sha1_hash(std::string(20, 'q').data())).empty());

    // An IPv6 node is asked before any vote has given its socket an external address.
    aux::listen_socket_handle const v6 = f.add_socket("fd00::1");
    // Discards whatever was sent up to here, so the count below is that of the new query alone.
    f.take_sent();
    f.tracker->sample_infohashes(udp::endpoint(make_address("fd00::9"), 1), sha1_hash(),
                                 [&](auto const&, auto, int, auto, auto) { called = true; });
    auto const sent = f.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.front().socket, v6.serial());
}

// Loads a state that knows the id of one of two sockets, then checks the ids in use, the first
// queries and the state handed back for saving.
TEST(dht_tracker, saved_state_names_each_socket_s_id_and_feeds_the_bootstrap)
{
    tracker_fixture f;
    dht_state saved;
    node_id const id(std::string(20, 'i').data());
    saved.nids.emplace_back(make_address("10.0.0.1"), id);
    saved.nodes.emplace_back(make_address("10.5.0.1"), 6881);
    saved.nodes6.emplace_back(make_address("fd00::5"), 6881);
    // Replaces the fixture's tracker, which was never started and so has no timers. This has to
    // happen before add_socket(), since sockets are announced to whichever tracker is current.
    f.tracker = std::make_shared<dht_tracker>(
        &f.log, f.ios,
        [&](aux::listen_socket_handle const& s, udp::endpoint const& ep, std::span<char const> b, error_code&,
            aux::udp_send_flags_t) {
            f.sent.push_back({s.serial(), ep, std::string(b.data(), b.size())});
        },
        f.settings, f.counters, *f.storage, std::move(saved), f.clock.function());
    f.add_socket("10.0.0.1");
    f.add_socket("10.0.0.2");
    auto const status = f.tracker->dht_status();
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].our_id, id);
    EXPECT_NE(status[1].our_id, id);

    f.log.take_lines();
    f.tracker->start(nullptr);
    EXPECT_EQ(f.log.lines.at(0), "*** new write key*** 2 nodes");
    // Each node asks the saved node of its family; the IPv6 one is not its family.
    auto const sent = f.take_sent();
    ASSERT_EQ(sent.size(), 2u);
    for (auto const& d : sent) EXPECT_EQ(d.to, udp::endpoint(make_address("10.5.0.1"), 6881));
    f.tracker->stop();

    dht_state const now = f.tracker->state();
    ASSERT_EQ(now.nids.size(), 2u);
    EXPECT_EQ(now.nids[0], std::make_pair(make_address("10.0.0.1"), id));
}

// The query's age is measured by the manual clock, but the timer that looks for overdue queries
// fires in real time. The test ages the query at once and then runs ios until the timer fires.
TEST(dht_tracker, each_node_s_connection_timer_times_its_queries_out)
{
    tracker_fixture f;
    dht_state saved;
    saved.nodes.emplace_back(make_address("10.5.0.1"), 6881);
    f.tracker = std::make_shared<dht_tracker>(
        &f.log, f.ios,
        [&](aux::listen_socket_handle const& s, udp::endpoint const& ep, std::span<char const> b, error_code&,
            aux::udp_send_flags_t) {
            f.sent.push_back({s.serial(), ep, std::string(b.data(), b.size())});
        },
        f.settings, f.counters, *f.storage, std::move(saved), f.clock.function());
    f.add_socket("10.0.0.1");
    f.tracker->start(nullptr);
    ASSERT_EQ(f.take_sent().size(), 1u);

    // The query is long overdue by the tracker's clock; the node's first timer, a second away in
    // real time, gives it up.
    f.clock.now += 20s;
    auto const timed_out = [&] {
        return std::any_of(f.log.lines.begin(), f.log.lines.end(), [](std::string const& l) {
            return l.find("timing out transaction id") != std::string::npos;
        });
    };
    // Bounds the wait in real time, so a timer that never fires fails the test instead of hanging
    // it. The loop stops as soon as the log line appears.
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    while (!timed_out() && std::chrono::steady_clock::now() < deadline) f.ios.run_one_for(100ms);
    EXPECT_TRUE(timed_out());
}

// Fills the two nodes unequally, one contact for IPv4 and two for IPv6, so that a total of 3 can
// come only from adding both.
TEST(dht_tracker, gauges_and_status_add_up_the_nodes)
{
    tracker_fixture f;
    f.add_socket("10.0.0.1");
    f.add_socket("fd00::1");
    auto const status = f.tracker->dht_status();
    ASSERT_EQ(status.size(), 2u);
    node* const v4 = f.tracker->get_node(node_id(), "n4");
    node* const v6 = f.tracker->get_node(node_id(), "n6");
    ASSERT_TRUE(v4 && v6);
    v4->table().node_seen(node_id(std::string(20, 'a').data()), udp::endpoint(make_address("10.1.0.1"), 1), 10);
    v6->table().node_seen(node_id(std::string(20, 'b').data()), udp::endpoint(make_address("fd00::2"), 1), 10);
    v6->table().node_seen(node_id(std::string(20, 'c').data()), udp::endpoint(make_address("fd00::3"), 1), 10);
    // Goes straight to the storage that both nodes share: one torrent with one peer, which the
    // gauges must count once and not once for each node.
    f.storage->announce_peer(sha1_hash(std::string(20, 'h').data()),
                             boost::asio::ip::tcp::endpoint(make_address("10.2.0.1"), 6881), "", false);

    aux::counters c;
    // A stale value to overwrite: the result must be 3, not 102, so the gauge is set and not added
    // to.
    c.set_value(aux::counters::dht_nodes, 99);
    f.tracker->update_stats_counters(c);
    EXPECT_EQ(c[aux::counters::dht_nodes], 3);
    EXPECT_EQ(c[aux::counters::dht_torrents], 1);
    EXPECT_EQ(c[aux::counters::dht_peers], 1);
    // The id picks the node to list, so only the two IPv6 contacts come back.
    EXPECT_EQ(f.tracker->live_nodes(v6->nid()).size(), 2u);

    session_status s;
    // Unlike the gauge above, this value is added to: 2 already there and 1 stored make 3. The
    // placeholder request must be gone afterwards, since no lookup is running.
    s.dht_torrents = 2;
    s.active_requests.emplace_back();
    f.tracker->fill_session_status(s);
    EXPECT_EQ(s.dht_torrents, 3);
    EXPECT_EQ(s.dht_nodes, 3);
    EXPECT_TRUE(s.active_requests.empty());
}

// Two nodes look up the same key, and their answers arrive in a chosen order. A newer value is
// reported as soon as it arrives, and the last node's answer closes the lookup whatever its
// sequence number, so the final report need not carry the highest one.
TEST(dht_tracker, a_mutable_get_ends_with_the_last_node_s_word_even_when_older)
{
    tracker_fixture f;
    f.add_socket("10.0.0.1");
    f.add_socket("10.0.0.2");
    udp::endpoint const remote(make_address("10.5.0.1"), 6881);
    std::string const remote_id(20, 'r');
    // Replies to each datagram sent, from remote, with r's keys beside its id.
    auto const answer = [&](std::vector<sent_datagram> const& sent, std::vector<entry> const& rs) {
        // On a mismatch this leaves only the lambda, not the test, but it does prevent reading
        // past the end of rs.
        ASSERT_EQ(sent.size(), rs.size());
        for (std::size_t i = 0; i < sent.size(); ++i)
        {
            bdecode_node const q = bdecode(std::span<char const>(sent[i].bytes));
            entry e;
            e["y"] = "r";
            // The reply must repeat the query's transaction id, and must enter through the socket
            // that sent the query, or it would not match the pending request.
            e["t"] = q.dict_find_string_value("t");
            e["r"] = rs[i];
            e["r"]["id"] = remote_id;
            f.packet(test::encode(e), remote, sent[i].socket == f.sockets[0]->serial ? 0 : 1);
        }
    };
    // Both nodes query the remote, and the two empty replies let each accept it as a contact.
    // Without this step the lookup below would have nobody to ask.
    f.tracker->add_node(remote);
    entry const empty(entry::dictionary_t);
    answer(f.take_sent(), {empty, empty});

    std::string const salt = "s";
    auto const signed_reply = [&](std::string const& v, std::int64_t seq) {
        // The signature covers the bencoded value, so "seven" is signed as "5:seven". The reply
        // takes the plain string, which gets the same prefix when the message is encoded.
        std::string const bencoded = std::to_string(v.size()) + ":" + v;
        signature const sig = sign_mutable_item(bencoded, salt, seq, test::bep44_public_key, test::bep44_secret_key);
        entry r;
        r["v"] = v;
        r["seq"] = seq;
        r["k"] = std::string(test::bep44_public_key.data(), 32);
        r["sig"] = std::string(sig.data(), 64);
        return r;
    };
    std::vector<std::pair<std::int64_t, bool>> reports;
    f.tracker->get_mutable_item(
        test::bep44_public_key, [&](item const& i, bool final) { reports.emplace_back(i.seq(), final); }, salt);
    // One query from each node to the same remote, in either order, hence the sorting by socket
    // below.
    auto sent = f.take_sent();
    ASSERT_EQ(sent.size(), 2u);
    // The first node hears seq 7, the second seq 5, and finishes last.
    if (sent[0].socket != f.sockets[0]->serial) std::swap(sent[0], sent[1]);
    answer({sent[0]}, {signed_reply("seven", 7)});
    answer({sent[1]}, {signed_reply("five", 5)});
    // Seq 7 is reported with final false because the second node is still waiting. Seq 5 is older
    // but comes with the last answer, so it is reported with final true.
    EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, bool>>{{7, false}, {5, true}}));
}

} // namespace
} // namespace quillon::dht
