// Lookups driven by replies and timeouts: what they send, how far they widen, and what they report
// (peers, closest nodes with tokens, items, samples); announces and puts that follow them.
#include "quillon/kademlia/node.hpp"

#include "quillon/endpoint.hpp"
#include "quillon/kademlia/item.hpp"
#include "quillon/settings_pack.hpp"

#include "dht/ed25519_keys.hpp"
#include "dht/node_harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::dht {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using namespace std::chrono_literals;
using namespace std::string_literals;

// An id whose first byte is b, the rest zero: ids of small b are close to a target of zeros.
node_id id_starting(std::uint8_t b, std::uint8_t second = 0)
{
    node_id id;
    id[0] = b;
    // The second byte keeps ids apart that share a first byte, as in the lookup that lists 120
    // nodes, four to each first byte.
    id[1] = second;
    return id;
}

// The length is given outright because ids here are full of zero bytes, at which a C string would
// end.
std::string bytes(node_id const& id) { return std::string(id.data(), 20); }

// The index is the third octet, so each of these peers has a /24 of its own and the limit on
// subnets doesn't drop one in favour of another. It must stay within 0 to 255.
udp::endpoint lookup_peer(int i) { return udp::endpoint(make_address("10.1." + std::to_string(i) + ".1"), 7000); }

// A compact node list entry.
std::string compact(node_id const& id, udp::endpoint const& ep) { return bytes(id) + endpoint_to_bytes(ep); }

// A test starts a lookup on n, collects the queries with h.take_sent(), and answers them through
// reply() or lets them time out through pass(). Nothing reaches the node and no time goes by
// unless the test makes it happen.
struct lookup_fixture
{
    explicit lookup_fixture(int table_nodes = 3, char const* local = "10.0.0.1") : n(h.add_node(local))
    {
        // Node i gets an id starting with 0x10 + i, so for a target of zeros node 0 is the closest
        // and its query comes first in the sent list. id_at() relies on the same pairing.
        for (int i = 0; i < table_nodes; ++i)
            n.table().node_seen(id_starting(std::uint8_t(0x10 + i)), lookup_peer(i), 10);
        // Empties the record, so that a test's first take_sent() holds only what its own lookup
        // sent.
        h.take_sent();
    }

    // Answers a sent query with the reply dictionary r (its "id" is added when missing).
    void reply(test::recording_socket_manager::packet const& p, entry r, node_id const& id)
    {
        entry e;
        e["y"] = "r";
        // The reply must echo the query's transaction id and come from the endpoint that was
        // asked, or it couldn't be matched with the pending request.
        e["t"] = p.message.find_key("t")->string();
        if (r.find_key("id") == nullptr) r["id"] = bytes(id);
        e["r"] = std::move(r);
        h.receive(test::encode(e), p.to);
    }

    // The id the table holds for a sent packet's endpoint, else zeros.
    node_id id_at(udp::endpoint const& ep)
    {
        // This works the pairing out again instead of reading the table, so a change to the
        // constructor's ids or addresses must be made here too. The bound of 64 is well above the
        // six nodes of the largest fixture.
        for (int i = 0; i < 64; ++i)
            if (lookup_peer(i) == ep) return id_starting(std::uint8_t(0x10 + i));
        return node_id();
    }

    static std::string query_of(test::recording_socket_manager::packet const& p)
    {
        // The packet must be a query: find_key gives null for a missing key, and the result is
        // used unchecked.
        return p.message.find_key("q")->string();
    }
    // The reference points into the packet, so the list from take_sent() must be kept in a
    // variable while it is used.
    static entry const& args_of(test::recording_socket_manager::packet const& p) { return *p.message.find_key("a"); }

    // Lets the RPC manager look at its pending queries after dt.
    void pass(time_duration dt)
    {
        // The clock has to move first, since the timeouts are judged by the time it shows when
        // connection_timeout() runs.
        h.clock.now += dt;
        n.connection_timeout();
    }

    // The harness must be declared before n, because members are initialised in this order and n
    // comes from h.add_node().
    test::node_harness h;
    node& n;
};

TEST(lookups, get_peers_reports_peers_and_the_closest_nodes_with_tokens)
{
    lookup_fixture f;
    std::vector<boost::asio::ip::tcp::endpoint> peers;
    nodes_with_tokens found;
    bool reported = false;
    // Peers are appended because they can arrive with more than one reply, while the nodes are
    // handed over once at the end.
    f.n.get_peers(
        node_id(), [&](auto const& p) { peers.insert(peers.end(), p.begin(), p.end()); },
        [&](nodes_with_tokens const& v) {
            found = v;
            reported = true;
        },
        announce::seed);
    auto const sent = f.h.take_sent();
    ASSERT_EQ(sent.size(), 3u);
    for (auto const& p : sent)
    {
        EXPECT_EQ(lookup_fixture::query_of(p), "get_peers");
        EXPECT_EQ(lookup_fixture::args_of(p).find_key("info_hash")->string(), std::string(20, '\0'));
        // A seed asks for no seeds.
        EXPECT_EQ(lookup_fixture::args_of(p).find_key("noseed")->integer(), 1);
    }

    // The farthest answers with one packed string of two peers, and without a token.
    entry packed;
    // Each peer takes six bytes, four of address and two of port with the high byte first: 00 50
    // is port 80 and 00 51 is port 81.
    packed["values"].list().emplace_back("\x01\x02\x03\x04\x00\x50\x05\x06\x07\x08\x00\x51"s);
    // Replies come in farthest first, so the closest-first order checked below can't simply be the
    // order of arrival.
    f.reply(sent[2], packed, f.id_at(sent[2].to));
    // The next one's second value is no string: only the first counts.
    entry mixed;
    mixed["token"] = "tok1";
    mixed["values"].list().emplace_back("\x09\x09\x09\x09\x00\x52"s);
    mixed["values"].list().emplace_back(5);
    f.reply(sent[1], mixed, f.id_at(sent[1].to));
    // One query is still open, so the nodes must not be reported yet.
    EXPECT_FALSE(reported);
    entry plain;
    plain["token"] = "tok0";
    f.reply(sent[0], plain, f.id_at(sent[0].to));

    ASSERT_TRUE(reported);
    // Two peers from the packed string and one from the mixed list; the integer adds none.
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[0], boost::asio::ip::tcp::endpoint(make_address("1.2.3.4"), 80));
    EXPECT_EQ(peers[2], boost::asio::ip::tcp::endpoint(make_address("9.9.9.9"), 82));
    // Only nodes that gave a token, closest first.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].first.id, id_starting(0x10));
    EXPECT_EQ(found[0].second, "tok0");
    EXPECT_EQ(found[1].first.id, id_starting(0x11));
    EXPECT_EQ(found[1].second, "tok1");
}

TEST(lookups, a_short_timeout_lets_one_more_request_out_and_a_full_one_gives_up)
{
    lookup_fixture f(6);
    f.h.settings.set_int(settings_pack::dht_search_branching, 2);
    bool reported = false;
    f.n.get_peers(node_id(), nullptr, [&](nodes_with_tokens const&) { reported = true; }, {});
    EXPECT_EQ(f.h.take_sent().size(), 2u);

    // Long enough to count both open requests as slow, but too short to give up on them. Each slow
    // one raises the branch factor by one, from 2 to 4, so two more queries go out.
    f.pass(1500ms);
    EXPECT_EQ(f.h.take_sent().size(), 2u);
    auto const status = f.n.status();
    ASSERT_EQ(status.requests.size(), 1u);
    EXPECT_EQ(status.requests[0].branch_factor, 4);
    EXPECT_EQ(status.requests[0].first_timeout, 2);
    EXPECT_EQ(status.requests[0].outstanding_requests, 4);
    // Of six nodes four have been asked and none has been dropped, which leaves two.
    EXPECT_EQ(status.requests[0].nodes_left, 2);

    // Full timeouts: everything gives up in turn, and the lookup ends with nothing to report.
    for (int i = 0; i < 4 && !reported; ++i) f.pass(15s);
    // Nobody answered, yet the callback still runs, so a caller learns of the end even when there
    // is nothing to show.
    EXPECT_TRUE(reported);
    EXPECT_TRUE(f.n.status().requests.empty());
}

TEST(lookups, candidates_from_one_subnet_are_asked_once_unless_they_are_seeds)
{
    for (bool restrict : {true, false})
    {
        SCOPED_TRACE(restrict);
        lookup_fixture f(1);
        f.h.settings.set_bool(settings_pack::dht_restrict_search_ips, restrict);
        f.n.get_peers(node_id(), nullptr, nullptr, {});
        auto const first = f.h.take_sent();
        ASSERT_EQ(first.size(), 1u);
        // Two new nodes in one /24, and one in the seed's /24: seeds pass unchecked and take no room.
        entry r;
        // All three ids are closer to the target than the seed's 0x10, so distance gives no reason
        // to pass them over.
        r["nodes"] = compact(id_starting(0x01), udp::endpoint(make_address("10.7.7.1"), 1))
                     + compact(id_starting(0x02), udp::endpoint(make_address("10.7.7.2"), 1))
                     + compact(id_starting(0x03), udp::endpoint(make_address("10.1.0.9"), 1));
        f.reply(first[0], r, f.id_at(first[0].to));
        EXPECT_EQ(f.h.take_sent().size(), restrict ? 2u : 3u);
    }
}

TEST(lookups, results_are_capped_at_a_hundred)
{
    lookup_fixture f(1);
    f.h.settings.set_int(settings_pack::dht_search_branching, 1);
    f.n.get_peers(node_id(), nullptr, nullptr, {});
    auto const first = f.h.take_sent();
    ASSERT_EQ(first.size(), 1u);
    entry r;
    // Every entry gets its own id and its own /24, so neither duplicates nor the subnet check thin
    // out the list, and only the cap can.
    std::string& list = r["nodes"].string();
    for (int i = 0; i < 120; ++i)
        list += compact(id_starting(std::uint8_t(0x20 + i / 4), std::uint8_t(i)),
                        udp::endpoint(make_address("10.2." + std::to_string(i) + ".1"), 1));
    f.reply(first[0], r, f.id_at(first[0].to));
    auto const status = f.n.status();
    ASSERT_EQ(status.requests.size(), 1u);
    // The extra 1 is the seed, which has answered and so is neither waiting nor open. Of 121
    // candidates, 100 remain: with one request open, 98 would be left.
    EXPECT_EQ(status.requests[0].nodes_left + status.requests[0].outstanding_requests + 1, 100);
}

TEST(lookups, obfuscated_lookups_hide_the_target_from_far_nodes_then_ask_the_closest)
{
    lookup_fixture f(2);
    f.h.settings.set_bool(settings_pack::dht_privacy_lookups, true);
    // Node 0x10 agrees with this target up to the last byte, while node 0x11 departs from it at
    // the eighth bit. The test thus has one very near node and one far one.
    node_id target = id_starting(0x10);
    target[19] = 0x77;
    f.n.get_peers(target, nullptr, nullptr, announce::seed);
    auto const phase1 = f.h.take_sent();
    ASSERT_EQ(phase1.size(), 2u);
    for (auto const& p : phase1)
    {
        entry const& a = lookup_fixture::args_of(p);
        // The seed flag was passed in, but the first phase doesn't reveal it; the key turns up
        // only in the second.
        EXPECT_EQ(a.find_key("noseed"), nullptr);
        node_id const sent(a.find_key("info_hash")->string().data());
        node_id const nid = f.id_at(p.to);
        // The nearer a node is to the target, the more of the target it may see. std::min keeps
        // the bound within the 160 bits of an id.
        int const shared = 160 - distance_exp(nid, target);
        // At least the shared prefix and four more bits agree with the target.
        EXPECT_GE(160 - distance_exp(sent, target), std::min(shared + 3, 160));
    }
    // The replies name no further nodes, so the first phase runs dry and the same two nodes are
    // asked again, now with the real target.
    for (auto const& p : phase1) f.reply(p, entry(entry::dictionary_t), f.id_at(p.to));

    auto const phase2 = f.h.take_sent();
    ASSERT_EQ(phase2.size(), 2u);
    for (auto const& p : phase2)
    {
        EXPECT_EQ(lookup_fixture::args_of(p).find_key("info_hash")->string(), bytes(target));
        EXPECT_EQ(lookup_fixture::args_of(p).find_key("noseed")->integer(), 1);
    }
}

TEST(lookups, bootstrap_tells_only_its_seeds_and_asks_a_fresh_id_each_time)
{
    lookup_fixture f(0);
    f.n.bootstrap({lookup_peer(1), lookup_peer(2)}, nullptr);
    auto const sent = f.h.take_sent();
    ASSERT_EQ(sent.size(), 2u);
    // Both queries belong to one lookup, so this shows that the id is drawn per request and not
    // per lookup.
    EXPECT_NE(lookup_fixture::args_of(sent[0]).find_key("info_hash")->string(),
              lookup_fixture::args_of(sent[1]).find_key("info_hash")->string());
    for (auto const& p : sent) EXPECT_EQ(lookup_fixture::args_of(p).find_key("bs")->integer(), 1);

    entry r;
    r["nodes"] = compact(id_starting(0x40), udp::endpoint(make_address("10.9.0.1"), 1));
    // Seeds are given as endpoints alone, so this reply is the first to name an id for the node.
    f.reply(sent[0], r, id_starting(0x30));
    auto const next = f.h.take_sent();
    // Only the newly named node is asked. It isn't one of the seeds, so its query must lack the
    // "bs" mark.
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(lookup_fixture::args_of(next[0]).find_key("bs"), nullptr);
    EXPECT_EQ(f.h.log.lines.end()
                  != std::find(f.h.log.lines.begin(), f.h.log.lines.end(), "bootstrapping with 2 nodes"),
              true);
}

// Signs v for the BEP 44 key under seq, as a get reply carries it.
entry mutable_reply(std::string const& v, std::int64_t seq, std::string const& salt)
{
    // The signature covers the bencoded value, "4:five" for "five", while the reply carries the
    // plain string, which gets its length when the packet is encoded.
    std::string const bencoded = std::to_string(v.size()) + ":" + v;
    signature const sig = sign_mutable_item(bencoded, salt, seq, test::bep44_public_key, test::bep44_secret_key);
    entry r;
    r["v"] = v;
    r["seq"] = seq;
    r["k"] = std::string(test::bep44_public_key.data(), 32);
    r["sig"] = std::string(sig.data(), 64);
    // The token lets the put test use the same reply: a node that gives one can be stored on
    // afterwards.
    r["token"] = "tk";
    return r;
}

TEST(lookups, a_mutable_get_reports_each_newer_value_and_the_best_at_the_end)
{
    lookup_fixture f(3);
    std::vector<std::pair<std::int64_t, bool>> reports;
    f.n.get_item(test::bep44_public_key, "salt", [&](item const& i, bool authoritative) {
        // An empty item is recorded as -1, so it can't be mistaken for a real seq.
        reports.emplace_back(i.empty() ? -1 : i.seq(), authoritative);
    });
    auto const sent = f.h.take_sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(lookup_fixture::query_of(sent[0]), "get");
    f.reply(sent[0], mutable_reply("five", 5, "salt"), f.id_at(sent[0].to));
    f.reply(sent[1], mutable_reply("seven", 7, "salt"), f.id_at(sent[1].to));
    f.reply(sent[2], mutable_reply("six", 6, "salt"), f.id_at(sent[2].to));
    // 5 is the first value and 7 is newer, so both are reported at once. 6 is older than 7 and is
    // passed over, but as the last reply it ends the lookup, which reports 7 again as
    // authoritative.
    EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, bool>>{{5, false}, {7, false}, {7, true}}));
}

TEST(lookups, an_immutable_get_ends_at_the_first_value_of_the_right_hash)
{
    lookup_fixture f(3);
    std::vector<std::string> reports;
    // The target hashes the bencoded form, though the replies below carry plain "hello".
    sha1_hash const target = item_target_id("5:hello"s);
    f.n.get_item(target, [&](item const& i) { reports.push_back(i.empty() ? "(none)" : i.value().string()); });
    auto const sent = f.h.take_sent();
    ASSERT_EQ(sent.size(), 3u);
    entry wrong;
    wrong["v"] = "bye";
    // "bye" hashes to another target, so it is dropped without a report and the lookup goes on.
    f.reply(sent[0], wrong, f.id_at(sent[0].to));
    EXPECT_TRUE(reports.empty());
    entry right;
    right["v"] = "hello";
    f.reply(sent[1], right, f.id_at(sent[1].to));
    // This matching value comes after the lookup has ended and must not cause a second report.
    f.reply(sent[2], right, f.id_at(sent[2].to));
    EXPECT_EQ(reports, std::vector<std::string>{"hello"});
}

TEST(lookups, a_put_stores_on_the_nodes_that_gave_tokens)
{
    for (std::string const& salt : {""s, "pepper"s})
    {
        SCOPED_TRACE(salt);
        lookup_fixture f(2);
        int stored = -1;
        // A put first runs a get. The second callback then fills in the item to store, and the
        // first one reports how many nodes took it.
        f.n.put_item(
            test::bep44_public_key, salt, [&](item const&, int n) { stored = n; },
            [&](item& i) {
                // The signed text must be exactly what entry("new") encodes to, or the stored item
                // would not verify.
                std::string const v = "3:new";
                signature const sig = sign_mutable_item(v, salt, 9, test::bep44_public_key, test::bep44_secret_key);
                i.assign(entry("new"), salt, 9, test::bep44_public_key, sig);
            });
        auto const gets = f.h.take_sent();
        ASSERT_EQ(gets.size(), 2u);
        // These replies bring the tokens that the puts must return, and an older item with seq 3
        // that the new seq 9 replaces.
        for (auto const& p : gets) f.reply(p, mutable_reply("old", 3, salt), f.id_at(p.to));

        auto const puts = f.h.take_sent();
        ASSERT_EQ(puts.size(), 2u);
        for (auto const& p : puts)
        {
            EXPECT_EQ(lookup_fixture::query_of(p), "put");
            entry const& a = lookup_fixture::args_of(p);
            EXPECT_EQ(a.find_key("token")->string(), "tk");
            EXPECT_EQ(a.find_key("seq")->integer(), 9);
            EXPECT_EQ(a.find_key("v")->string(), "new");
            EXPECT_EQ(a.find_key("salt") != nullptr, !salt.empty());
            EXPECT_EQ(a.find_key("cas"), nullptr);
        }
        f.reply(puts[0], entry(entry::dictionary_t), f.id_at(puts[0].to));
        // One store is still unanswered, so the count is held back until the last reply and then
        // given as 2.
        EXPECT_EQ(stored, -1);
        f.reply(puts[1], entry(entry::dictionary_t), f.id_at(puts[1].to));
        EXPECT_EQ(stored, 2);
    }
}

TEST(lookups, announces_follow_get_peers_with_the_flags_asked_for)
{
    struct row
    {
        announce_flags_t flags;
        int port;
        int seed;
        bool implied;
        int sent_port;
    };
    row const rows[] = {
        {announce::seed | announce::implied_port, 6881, 1, true, 6881},
        {{}, 6881, 0, false, 6881},
        // Port 0: the session's port for the socket, its SSL one for an SSL torrent.
        {{}, 0, 0, false, 7001},
        {announce::ssl_torrent, 0, 0, false, 7002},
    };
    for (row const& r : rows)
    {
        lookup_fixture f(1);
        // The harness's log object also answers for the session's ports. Two different numbers
        // show which one an announce with port 0 picked.
        f.h.log.listen_port = 7001;
        f.h.log.ssl_port = 7002;
        f.n.announce(node_id(), r.port, r.flags, nullptr);
        auto const get = f.h.take_sent();
        ASSERT_EQ(get.size(), 1u);
        // The token given here has to come back in the announce that follows.
        entry token;
        token["token"] = "tk";
        f.reply(get[0], token, f.id_at(get[0].to));
        auto const sent = f.h.take_sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(lookup_fixture::query_of(sent[0]), "announce_peer");
        entry const& a = lookup_fixture::args_of(sent[0]);
        EXPECT_EQ(a.find_key("port")->integer(), r.sent_port);
        EXPECT_EQ(a.find_key("seed")->integer(), r.seed);
        EXPECT_EQ(a.find_key("implied_port") != nullptr, r.implied);
        EXPECT_EQ(a.find_key("token")->string(), "tk");
        EXPECT_EQ(a.find_key("n"), nullptr);
        // The counter starts from zero for each row because every row builds its own fixture.
        EXPECT_EQ(f.h.counters[aux::counters::dht_announce_peer_out], 1);
    }
}

TEST(lookups, sample_infohashes_replies_are_checked_before_they_are_reported)
{
    struct row
    {
        std::string name;
        std::int64_t interval;
        bool with_num;
        int sample_bytes;
        bool reported;
    };
    // Each refused row breaks a single rule. An interval of 21600 seconds is the highest accepted,
    // "num" must be present, and the samples must divide into 20-byte hashes: 40 bytes give two,
    // 30 give one and a half.
    row const rows[] = {
        {"good", 21600, true, 40, true},
        {"long interval", 21601, true, 40, false},
        {"no num", 60, false, 40, false},
        {"30 bytes of samples", 60, true, 30, false},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        // The table can stay empty because the query goes straight to the endpoint passed in.
        lookup_fixture f(0);
        int calls = 0;
        std::vector<sha1_hash> got;
        f.n.sample_infohashes(
            lookup_peer(1), node_id(),
            [&](node_id const&, time_duration interval, int num, std::vector<sha1_hash> samples, auto) {
                // Calls are counted because a refused reply is dropped silently: these inner
                // checks don't run for it, so the count has to show it.
                ++calls;
                got = samples;
                EXPECT_EQ(interval, std::chrono::seconds(r.interval));
                EXPECT_EQ(num, 7);
            });
        auto const sent = f.h.take_sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(lookup_fixture::query_of(sent[0]), "sample_infohashes");
        entry reply;
        reply["interval"] = r.interval;
        if (r.with_num) reply["num"] = 7;
        reply["samples"] = std::string(std::size_t(r.sample_bytes), 's');
        f.reply(sent[0], reply, id_starting(0x50));
        EXPECT_EQ(calls, r.reported ? 1 : 0);
        EXPECT_EQ(got.size(), r.reported ? 2u : 0u);
    }
}

} // namespace
} // namespace quillon::dht
