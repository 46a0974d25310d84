// The RPC manager: what every query carries, which replies reach which observer, timeouts,
// unreachable ports, the observers' endings and their pool.
#include "quillon/kademlia/rpc_manager.hpp"

#include "quillon/aux/random.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/kademlia/msg.hpp"
#include "quillon/kademlia/routing_table.hpp"
#include "quillon/settings_pack.hpp"

#include "dht/dht_test_support.hpp"
#include "dht/node_harness.hpp"
#include "support/allocation_counter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::dht {
namespace {

using boost::asio::ip::udp;
using namespace std::chrono_literals;

// Records what its observers report, and takes note of short timeouts as a lookup does.
class recording_lookup final : public traversal_algorithm
{
public:
    explicit recording_lookup(node& n) : traversal_algorithm(n, node_id()) {}

    // Events name an observer by its port alone, so endpoints used together in a test need
    // different ports to be told apart.
    void finished(observer_ptr o) override { events.push_back("finished " + name_of(*o)); }
    void failed(observer_ptr o, traversal_flags_t flags) override
    {
        // The lookup itself sets the flag on the observer. Tests that call short_timeout() or
        // tick() twice rely on this to get one "short" event per observer. A full timeout arrives
        // without short_timeout in its flags and goes to the other branch.
        if (flags & short_timeout)
        {
            o->flags |= observer::flag_short_timeout;
            events.push_back("short " + name_of(*o));
        }
        else
            events.push_back("failed " + name_of(*o));
    }
    void resort_result(observer* o) override { events.push_back("resort " + name_of(*o)); }

    static std::string name_of(observer const& o) { return std::to_string(o.target_ep().port()); }

    std::vector<std::string> events;
};

// Ends at the first reply whatever it holds: marks itself alive, then done() makes the lookup
// record "finished <port>". The manager has already judged the message by the time reply() runs.
class replying_observer final : public observer
{
public:
    using observer::observer;
    void reply(msg const&) override
    {
        flags |= flag_alive;
        done();
    }
};

// A node whose next lookup gets this number.
node& node_numbering_from(test::node_harness& h, std::uint32_t number)
{
    node& n = h.add_node("127.0.0.1");
    // Uses up the numbers before the wanted one. With 7, the loop runs seven times and the lookup
    // built next is number 7, which is the "[7]" at the start of the expected log lines.
    for (std::uint32_t i = 0; i < number; ++i) n.next_lookup_number();
    return n;
}

// The two nodes differ in address and port, so events read 1000 for this one and 2000 for the
// other. Both are loopback addresses, which matters to the rows that enforce node ids.
udp::endpoint const rpc_node_a(boost::asio::ip::make_address("127.0.0.2"), 1000);
udp::endpoint const rpc_node_b(boost::asio::ip::make_address("127.0.1.3"), 2000);

// Member order matters here. The table and the manager are built from own, settings, log, sockets
// and clock, so those are declared first and destroyed later. The harness comes first because its
// node has to outlive the lookup.
struct rpc_fixture
{
    // Table and manager share the one manual clock, so adding to clock.now ages queries and sets
    // the round trip times without sleeping.
    rpc_fixture()
        : own(generate_random_id()),
          table(own, udp::v4(), 8, settings, &log, clock.function()),
          rpc(std::make_unique<rpc_manager>(own, settings, table, aux::listen_socket_handle(), &sockets, &log,
                                            clock.function())),
          lookup(std::make_shared<recording_lookup>(node_numbering_from(harness, 7)))
    {}

    // Sends a ping to ep; returns its transaction id bytes.
    std::string query(udp::endpoint const& ep)
    {
        entry e;
        e["q"] = "ping";
        auto o = rpc->allocate_observer<replying_observer>(lookup, ep, node_id());
        EXPECT_TRUE(o);
        std::size_t const before = sockets.sent.size();
        // A refused send gives an empty string, which cannot be mistaken for a transaction id of
        // two bytes.
        if (!rpc->invoke(e, ep, o)) return {};
        EXPECT_EQ(sockets.sent.size(), before + 1);
        // invoke() writes the transaction id into the caller's entry, so it can be read back here
        // without looking at the recorded packet.
        return e["t"].string();
    }

    // A reply (or anything else) from ep; the decoded buffer lives in the fixture.
    bool receive(std::string bytes, udp::endpoint const& from, node_id* id = nullptr)
    {
        // The bytes are stored before decoding because the decoded node refers to them. A later
        // push may move the strings, but decoded is replaced in that same call, so it goes with
        // the newest buffer.
        buffers.push_back(std::move(bytes));
        decoded = bdecode(std::span<char const>(buffers.back()));
        node_id ignored;
        return rpc->incoming(msg(decoded, from), id != nullptr ? id : &ignored);
    }

    static std::string reply_bytes(std::string const& t, node_id const& id)
    {
        // Builds the smallest good reply, with its keys in the sorted order bencoding asks for.
        // The length of t is computed, so "abc" gives "1:t3:abc" and tests can send ids of other
        // sizes than two bytes.
        return "d1:rd2:id20:" + std::string(id.data(), 20) + "e1:t" + std::to_string(t.size()) + ":" + t + "1:y1:re";
    }

    // Only gives the lookup a node.
    test::node_harness harness;
    settings_pack settings;
    test::recording_dht_observer log;
    test::recording_socket_manager sockets;
    test::manual_clock clock;
    node_id own;
    routing_table table;
    std::unique_ptr<rpc_manager> rpc;
    std::shared_ptr<recording_lookup> lookup;
    std::vector<std::string> buffers;
    bdecode_node decoded;
};

TEST(rpc_manager, queries_carry_our_id_a_transaction_id_and_the_flags)
{
    struct row
    {
        bool read_only;
        udp::endpoint target;
        char const* want; // nullptr: no "want"
    };
    // The table is an IPv4 one, so a query to an IPv6 target has to ask for IPv4 nodes with "n4",
    // while the queries to IPv4 targets carry no "want".
    for (row const& r : {row{false, rpc_node_a, nullptr}, row{true, rpc_node_a, nullptr},
                         row{false, udp::endpoint(boost::asio::ip::make_address("::1"), 3000), "n4"}})
    {
        rpc_fixture f;
        // Set after the manager was built but before the query: the manager has to see the setting
        // as it is when it sends.
        f.settings.set_bool(settings_pack::dht_read_only, r.read_only);
        std::string const t = f.query(r.target);
        ASSERT_EQ(t.size(), 2u);
        entry& sent = f.sockets.sent.back().message;
        EXPECT_EQ(f.sockets.sent.back().to, r.target);
        EXPECT_EQ(sent["y"].string(), "q");
        EXPECT_EQ(sent["q"].string(), "ping");
        EXPECT_EQ(sent["a"]["id"].string(), std::string(f.own.data(), 20));
        // A node that is not read-only leaves the key out altogether instead of sending 0, hence
        // the test for presence before the one for the value.
        EXPECT_EQ(sent.find_key("ro") != nullptr, r.read_only);
        if (r.read_only)
        {
            EXPECT_EQ(sent["ro"].integer(), 1);
        }
        entry const* want = sent["a"].find_key("want");
        if (r.want == nullptr)
            EXPECT_EQ(want, nullptr);
        else
            EXPECT_EQ(want->list(), entry::list_type{entry(r.want)});
        EXPECT_EQ(f.log.lines.back(), "[7] invoking ping -> " + print_endpoint(r.target));
    }
}

TEST(rpc_manager, the_transaction_id_is_random_and_high_byte_first)
{
    // Built before the generator is copied, so nothing the constructor draws can come between the
    // peek and the query.
    rpc_fixture f;
    // The next draw of this thread's generator is the transaction id.
    std::mt19937 peek = aux::random_engine();
    // Draws the value, after which the saved state is put back so that invoke() draws the same
    // one. A draw of 0x1234 has to appear as the bytes 0x12, 0x34.
    int const expected = int(aux::random(0xffff));
    aux::random_engine() = peek;
    std::string const t = f.query(rpc_node_a);
    EXPECT_EQ(t, std::string({char(expected >> 8), char(expected & 0xff)}));

    // A failed send keeps nothing: only the first query times out.
    f.sockets.send_succeeds = false;
    EXPECT_EQ(f.query(rpc_node_b), "");
    // 20 s is past the 15 s limit, so one tick fails the query outright, with no "short" event
    // before it. A kept second query would have added "failed 2000".
    f.clock.now += 20s;
    f.rpc->tick();
    EXPECT_EQ(f.lookup->events, std::vector<std::string>{"failed 1000"});
}

TEST(rpc_manager, replies_and_errors_to_observer_outcomes)
{
    node_id const answer = generate_random_id();
    std::string const id20(answer.data(), 20);
    struct row
    {
        std::string name;
        // {t} stands for the query's transaction id, {id} for a 20-byte id.
        std::string reply;
        udp::endpoint from;
        bool enforce_node_id;
        // The expected result of incoming(). When true, the sender must also be in the routing
        // table under the id it gave.
        bool entered;
        std::vector<std::string> events;
        // Left empty where the row does not check the log; {tid} becomes the transaction id as a
        // decimal number.
        std::string log;
    };
    // The rows fall into three groups. A good reply finishes the observer. A bad message from the
    // right endpoint with the right id fails it at once, without waiting for a timeout. A message
    // that matches no query, by sender or by lack of an id, leaves the observer pending with no
    // event.
    row const rows[] = {
        {"reply",
         "d1:rd2:id{id}e1:t{t}1:y1:re",
         rpc_node_a,
         false,
         true,
         {"finished 1000"},
         "[7] reply with transaction id: {tid} from 127.0.0.2:1000"},
        {"other port",
         "d1:rd2:id{id}e1:t{t}1:y1:re",
         udp::endpoint(rpc_node_a.address(), 1001),
         false,
         false,
         {},
         "reply with unknown transaction id size: 2 from 127.0.0.2:1001"},
        {"other address",
         "d1:rd2:id{id}e1:t{t}1:y1:re",
         rpc_node_b,
         false,
         false,
         {},
         "reply with unknown transaction id size: 2 from 127.0.1.3:2000"},
        {"error",
         "d1:eli201e13:Generic Errore1:t{t}1:y1:ee",
         rpc_node_a,
         false,
         false,
         {"failed 1000"},
         "[7] reply with error from 127.0.0.2:1000: (201) Generic Error"},
        {"malformed error",
         "d1:e3:bad1:t{t}1:y1:ee",
         rpc_node_a,
         false,
         false,
         {"failed 1000"},
         "[7] reply with (malformed) error from 127.0.0.2:1000"},
        {"no r", "d1:t{t}1:y1:re", rpc_node_a, false, false, {"failed 1000"}, ""},
        {"short id", "d1:rd2:id19:0123456789012345678e1:t{t}1:y1:re", rpc_node_a, false, false, {"failed 1000"}, ""},
        {"id as integer", "d1:rd2:idi5ee1:t{t}1:y1:re", rpc_node_a, false, false, {"failed 1000"}, ""},
        // Loopback ids always fit, so the BEP 42 check passes even when enforced.
        {"enforced, local", "d1:rd2:id{id}e1:t{t}1:y1:re", rpc_node_a, true, true, {"finished 1000"}, ""},
        {"no t", "d1:rd2:id{id}e1:y1:re", rpc_node_a, false, false, {}, ""},
        {"empty t", "d1:rd2:id{id}e1:t0:1:y1:re", rpc_node_a, false, false, {}, ""},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        rpc_fixture f;
        f.settings.set_bool(settings_pack::dht_enforce_node_id, r.enforce_node_id);
        std::string const t = f.query(rpc_node_a);
        // The casts keep bytes from 0x80 up from being sign-extended where char is signed. Bytes
        // 0x12, 0x34 give 4660, the decimal form the log uses.
        int const tid = (std::uint8_t(t[0]) << 8) | std::uint8_t(t[1]);
        f.log.take_lines();
        // This wait is the round trip time checked below as 120 ms.
        f.clock.now += 120ms;

        std::string bytes = r.reply;
        // The id is put in after t: its random bytes might happen to contain "{t}" and would then
        // be replaced themselves. Each replacement brings its own length prefix.
        if (auto p = bytes.find("{t}"); p != std::string::npos) bytes.replace(p, 3, "2:" + t);
        if (auto p = bytes.find("{id}"); p != std::string::npos) bytes.replace(p, 4, "20:" + id20);
        node_id got;
        EXPECT_EQ(f.receive(bytes, r.from, &got), r.entered);
        EXPECT_EQ(f.lookup->events, r.events);
        if (r.entered)
        {
            EXPECT_EQ(got, answer);
            std::vector<node_entry> nodes;
            f.table.find_node(answer, nodes, 0);
            ASSERT_EQ(nodes.size(), 1u);
            EXPECT_EQ(nodes[0].rtt, 120);
        }
        if (!r.log.empty())
        {
            std::string line = r.log;
            if (auto p = line.find("{tid}"); p != std::string::npos) line.replace(p, 5, std::to_string(tid));
            EXPECT_EQ(f.log.lines.back(), line);
        }
        // Whatever happened, a second copy of the reply finds nothing.
        f.lookup->events.clear();
        f.receive(bytes, r.from);
        // The condition binds the rows whose first copy ended the observer: there the second copy
        // must add no event.
        EXPECT_TRUE(f.lookup->events.empty() || r.events.empty());
    }
}

TEST(rpc_manager, enforced_ids_must_fit_a_public_sender)
{
    // No packet leaves: the socket manager only records.
    udp::endpoint const public_node(boost::asio::ip::make_address("203.0.113.5"), 4000);
    rpc_fixture f;
    f.settings.set_bool(settings_pack::dht_enforce_node_id, true);
    std::string const t = f.query(public_node);
    EXPECT_FALSE(f.receive(rpc_fixture::reply_bytes(t, generate_random_id()), public_node));
    // The misfit id used up the transaction, so the good reply below needs a new query.
    EXPECT_EQ(f.lookup->events, std::vector<std::string>{"failed 4000"});

    std::string const t2 = f.query(public_node);
    // generate_id() derives the id from the sender's address, which is what the enforced check
    // compares it with.
    EXPECT_TRUE(f.receive(rpc_fixture::reply_bytes(t2, generate_id(public_node.address())), public_node));
}

TEST(rpc_manager, transactions_are_told_apart_by_sender)
{
    rpc_fixture f;
    // The same transaction id outstanding to two nodes.
    std::mt19937 const seed = aux::random_engine();
    std::string const t = f.query(rpc_node_a);
    aux::random_engine() = seed;
    // Putting the generator back makes the second query draw the same id. Without equal ids the
    // rest would prove nothing, so the test stops here if they differ.
    ASSERT_EQ(f.query(rpc_node_b), t);

    // The node asked last answers first, so a match by order of sending, or by id alone, would
    // finish the wrong observer.
    EXPECT_TRUE(f.receive(rpc_fixture::reply_bytes(t, generate_random_id()), rpc_node_b));
    EXPECT_EQ(f.lookup->events, std::vector<std::string>{"finished 2000"});
    EXPECT_TRUE(f.receive(rpc_fixture::reply_bytes(t, generate_random_id()), rpc_node_a));
    EXPECT_EQ(f.lookup->events, (std::vector<std::string>{"finished 2000", "finished 1000"}));
}

TEST(rpc_manager, a_three_byte_t_is_looked_up_as_65535)
{
    rpc_fixture f;
    // Move this thread's generator to just before a draw of 65535; each id takes one draw.
    std::mt19937 peek = aux::random_engine();
    // Saves the state before each draw, so on leaving the loop peek is the state that yields
    // 65535. About one draw in 65536 hits, so five million leave ample room while still bounding
    // the loop.
    for (int draws = 0; draws < 5'000'000; ++draws)
    {
        peek = aux::random_engine();
        if (aux::random(0xffff) == 0xffff) break;
    }
    aux::random_engine() = peek;
    ASSERT_EQ(f.query(rpc_node_a), "\xff\xff");
    std::string const other = f.query(rpc_node_b);
    // The second node must not hold 65535 too, or the reply from it below would find a query.
    ASSERT_NE(other, "\xff\xff");

    EXPECT_FALSE(f.receive(rpc_fixture::reply_bytes("abc", generate_random_id()), rpc_node_b));
    EXPECT_TRUE(f.lookup->events.empty());
    EXPECT_TRUE(f.receive(rpc_fixture::reply_bytes("abc", generate_random_id()), rpc_node_a));
    EXPECT_EQ(f.lookup->events, std::vector<std::string>{"finished 1000"});
}

TEST(rpc_manager, short_and_full_timeouts)
{
    rpc_fixture f;
    EXPECT_EQ(f.rpc->tick(), 1s);

    std::string const late = f.query(rpc_node_a);
    f.clock.now += 400ms;
    f.query(rpc_node_b);
    // The first short timeout is 600 ms away, yet the delay stays at 1 s: short timeouts do not
    // shorten it.
    EXPECT_EQ(f.rpc->tick(), 1s);

    // At 1 s the first is short-timed out, once; the second follows at 1.4 s.
    f.clock.now += 600ms;
    EXPECT_EQ(f.rpc->tick(), 1s);
    EXPECT_EQ(f.lookup->events, std::vector<std::string>{"short 1000"});
    // Now 1.4 s, when the second query is exactly 1 s old. The second tick checks that neither
    // query is reported again.
    f.clock.now += 400ms;
    f.rpc->tick();
    f.rpc->tick();
    EXPECT_EQ(f.lookup->events, (std::vector<std::string>{"short 1000", "short 2000"}));

    // A late reply at 3 s is still taken, with its full round trip.
    f.clock.now += 1600ms;
    node_id const id = generate_random_id();
    EXPECT_TRUE(f.receive(rpc_fixture::reply_bytes(late, id), rpc_node_a));
    std::vector<node_entry> nodes;
    f.table.find_node(id, nodes, 0);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].rtt, 3000);

    // The second gives up at 15 s; close to it the delay never drops below 200 ms.
    f.clock.now = f.clock.now - 3000ms + 400ms + 14900ms;
    EXPECT_EQ(f.rpc->tick(), 200ms);
    f.clock.now += 100ms;
    f.log.take_lines();
    // At 15.4 s the query is exactly 15 s old, which already counts as timed out.
    EXPECT_EQ(f.rpc->tick(), 1s);
    EXPECT_EQ(f.lookup->events.back(), "failed 2000");
    EXPECT_EQ(f.log.lines.size(), 1u);
    EXPECT_EQ(f.log.lines[0].rfind("[7] timing out transaction id: ", 0), 0u);
    EXPECT_EQ(f.rpc->tick(), 1s);
    // The four are short 1000, short 2000, finished 1000 and failed 2000; a further tick adds
    // nothing.
    EXPECT_EQ(f.lookup->events.size(), 4u);
}

TEST(rpc_manager, unreachable_fails_one_query_to_that_endpoint)
{
    rpc_fixture f;
    f.query(rpc_node_a);
    f.query(rpc_node_a);
    f.query(rpc_node_b);
    // Right address, wrong port: the whole endpoint has to match.
    f.rpc->unreachable(udp::endpoint(rpc_node_a.address(), 999));
    EXPECT_TRUE(f.lookup->events.empty());
    f.log.take_lines();
    f.rpc->unreachable(rpc_node_a);
    EXPECT_EQ(f.lookup->events, std::vector<std::string>{"failed 1000"});
    EXPECT_EQ(f.log.lines[0], "PORT_UNREACHABLE [ ip: 127.0.0.2:1000 ]");
    EXPECT_EQ(f.log.lines[1].rfind("[7] found transaction [ tid: ", 0), 0u);
    f.rpc->unreachable(rpc_node_a);
    // Both queries to this node are gone by now, so a third report changes nothing and the query
    // to the other node stays pending.
    f.rpc->unreachable(rpc_node_a);
    EXPECT_EQ(f.lookup->events, (std::vector<std::string>{"failed 1000", "failed 1000"}));
}

TEST(rpc_manager, destruction_tells_every_pending_observer_once)
{
    rpc_fixture f;
    std::string const answered = f.query(rpc_node_a);
    f.query(rpc_node_b);
    f.query(udp::endpoint(rpc_node_b.address(), 2001));
    EXPECT_TRUE(f.receive(rpc_fixture::reply_bytes(answered, generate_random_id()), rpc_node_a));
    EXPECT_FALSE(f.lookup->aborted());
    f.rpc.reset();
    EXPECT_TRUE(f.lookup->aborted());
    std::vector<std::string> events = f.lookup->events;
    // The order in which pending observers are told is not part of the rule, so the events are
    // sorted before comparing.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"failed 2000", "failed 2001", "finished 1000"}));
}

TEST(rpc_manager, observers_may_outlive_their_manager)
{
    rpc_fixture f;
    // Allocated but never invoked, so the manager does not count it as pending and its destruction
    // reports just the query to the other node.
    auto kept = f.rpc->allocate_observer<replying_observer>(f.lookup, rpc_node_a, node_id());
    f.query(rpc_node_b);
    f.rpc.reset();
    // The pool stays until its last observer goes.
    kept->done();
    EXPECT_EQ(f.lookup->events, (std::vector<std::string>{"failed 2000", "finished 1000"}));
    // Drops the last observer while the fixture still stands, so the pool is released here, after
    // its manager has gone.
    kept.reset();
}

TEST(rpc_manager, observer_endings_are_reported_once)
{
    rpc_fixture f;
    auto o = f.rpc->allocate_observer<replying_observer>(f.lookup, rpc_node_a, node_id());
    o->short_timeout();
    o->short_timeout();
    o->done();
    // done() was the ending, so neither this timeout nor the second done() may reach the lookup.
    o->timeout();
    o->done();
    EXPECT_EQ(f.lookup->events, (std::vector<std::string>{"short 1000", "finished 1000"}));

    auto p = f.rpc->allocate_observer<replying_observer>(
        f.lookup, udp::endpoint(boost::asio::ip::make_address("::1"), 5), node_id());
    EXPECT_TRUE(p->flags & observer::flag_ipv6_address);
    EXPECT_EQ(p->target_ep(), udp::endpoint(boost::asio::ip::make_address("::1"), 5));
    node_id const id = generate_random_id();
    p->set_id(id);
    // Setting the same id again changes nothing, so the lookup is not asked to sort a second time.
    // The total of three is two events from the first observer plus one "resort".
    p->set_id(id);
    EXPECT_EQ(f.lookup->events.back(), "resort 5");
    EXPECT_EQ(f.lookup->events.size(), 3u);
}

TEST(rpc_manager, the_pool_grows_ten_slots_at_a_time)
{
    rpc_fixture f;
    std::vector<std::shared_ptr<replying_observer>> held;
    // Reserved beforehand so that growth of this vector is not counted as growth of the pool.
    held.reserve(40);
    std::vector<std::int64_t> heap_allocations;
    for (int i = 0; i < 40; ++i)
    {
        test::allocation_counter counter;
        held.push_back(f.rpc->allocate_observer<replying_observer>(f.lookup, rpc_node_a, node_id()));
        // The count is read before push_back can allocate, so the vector of counts does not
        // disturb its own figures.
        heap_allocations.push_back(counter.count());
    }
    EXPECT_EQ(f.rpc->num_allocated_observers(), 40);
    // Growth is due at i = 0, 10, 20 and 30. In between, neither the observer nor the shared_ptr's
    // control block may touch the heap.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(heap_allocations[std::size_t(i)] > 0, i % 10 == 0) << i;
    held.clear();
    EXPECT_EQ(f.rpc->num_allocated_observers(), 0);
    // Freed slots are used again without growing.
    test::allocation_counter counter;
    auto again = f.rpc->allocate_observer<replying_observer>(f.lookup, rpc_node_a, node_id());
    EXPECT_EQ(counter.count(), 0);
}

} // namespace
} // namespace quillon::dht
