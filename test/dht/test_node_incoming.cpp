// A node's answers: query in, reply or error out, with the counters each one moves; write tokens,
// node lists by family, announces and item puts.
#include "quillon/kademlia/node.hpp"

#include "quillon/endpoint.hpp"
#include "quillon/kademlia/dht_observer.hpp"
#include "quillon/kademlia/item.hpp"
#include "quillon/settings_pack.hpp"

#include "dht/ed25519_keys.hpp"
#include "dht/node_harness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillon::dht {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using namespace std::string_literals;

// A private address, so the made-up requester id passes even where ids are checked against
// addresses.
udp::endpoint const requester(make_address("10.0.0.5"), 4000);
std::string const requester_id(20, 'r');
std::string const hash20(20, 'h');

using args_t = std::vector<std::pair<std::string, entry>>;

// A query with the requester's id in "a" (unless args name an id of their own).
std::string query(std::string const& name, args_t const& args, bool with_args = true)
{
    entry e;
    e["y"] = "q";
    e["q"] = name;
    e["t"] = "tt";
    if (with_args)
    {
        entry& a = e["a"];
        a["id"] = requester_id;
        // Assignment by key lets a later argument replace an earlier one, including the id set
        // above.
        for (auto const& [k, v] : args) a[k] = v;
    }
    return test::encode(e);
}

// Owns the decoded message, so it stays usable after the harness has handed over its sent packets.
struct answer
{
    entry message;
    // The error's code and text, when it is one.
    std::optional<std::pair<std::int64_t, std::string>> error;

    bool has(char const* key) const { return message.find_key(key) != nullptr; }
    // Dereferences without a check: call it only on a message that has "r", which some errors
    // lack.
    entry const& r() const { return *message.find_key("r"); }
};

// The node's one answer to the bytes, if it sent one.
std::optional<answer> ask(test::node_harness& h, std::string const& bytes, udp::endpoint const& from = requester)
{
    // The answer is collected right after the bytes go in, so anything still queued in the harness
    // from before would be counted with it.
    h.receive(bytes, from);
    auto sent = h.take_sent();
    if (sent.empty()) return std::nullopt;
    // A second packet or a wrong destination is reported, but the first packet is still returned
    // to the caller.
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, from);
    answer a{sent[0].message, std::nullopt};
    if (entry const* e = a.message.find_key("e"))
        a.error = std::make_pair(e->list().at(0).integer(), e->list().at(1).string());
    return a;
}

TEST(node_incoming, queries_and_their_replies)
{
    struct row
    {
        std::string name;
        std::string bytes;
        // 0: a reply.
        int code;
        std::string text;
        // "ip" and "r" beside the error.
        bool ip_and_r;
        // The counter moved by 1, or -1 for none.
        int counter;
        // A key "r" must hold.
        char const* r_key;
        // A second counter moved by 1: puts count as puts once their arguments check out.
        int also = -1;
    };
    // Four bytes is the length of a real token, so these rows are refused for the token's value
    // and not for its size.
    std::string const token = std::string(4, 'x');
    // The rows without "a" or with a short id are refused before the query itself is looked at: no
    // counter moves and the error has no "ip" or "r". The 1001 bytes are the bencoded value, 997
    // bytes after the four of "997:".
    row const rows[] = {
        {"ping", query("ping", {}), 0, "", true, aux::counters::dht_ping_in, nullptr},
        {"no a", query("ping", {}, false), 203, "missing 'a' key", false, -1, nullptr},
        {"short id", query("ping", {{"id", entry(std::string(19, 'r'))}}), 203, "invalid value for 'id'", false, -1,
         nullptr},
        {"find_node", query("find_node", {{"target", entry(hash20)}}), 0, "", true, aux::counters::dht_find_node_in,
         "nodes"},
        {"find_node without target", query("find_node", {}), 203, "missing 'target' key", true,
         aux::counters::dht_invalid_find_node, nullptr},
        {"get_peers", query("get_peers", {{"info_hash", entry(hash20)}}), 0, "", true, aux::counters::dht_get_peers_in,
         "token"},
        {"get_peers with short hash", query("get_peers", {{"info_hash", entry("abc")}}), 203,
         "invalid value for 'info_hash'", true, aux::counters::dht_invalid_get_peers, nullptr},
        {"announce at port -1",
         query("announce_peer", {{"info_hash", entry(hash20)}, {"port", entry(-1)}, {"token", entry(token)}}), 203,
         "invalid port", true, aux::counters::dht_invalid_announce, nullptr},
        {"announce with a bad token",
         query("announce_peer", {{"info_hash", entry(hash20)}, {"port", entry(80)}, {"token", entry(token)}}), 203,
         "invalid token", true, aux::counters::dht_invalid_announce, nullptr},
        {"get", query("get", {{"target", entry(hash20)}}), 0, "", true, aux::counters::dht_get_in, "token"},
        {"get without target", query("get", {}), 203, "missing 'target' key", true, aux::counters::dht_invalid_get,
         nullptr},
        {"put of 1001 bytes", query("put", {{"token", entry(token)}, {"v", entry(std::string(997, 'v'))}}), 205,
         "message too big", true, aux::counters::dht_invalid_put, nullptr, aux::counters::dht_put_in},
        {"put with a 65-byte salt",
         query("put", {{"token", entry(token)}, {"v", entry("x")}, {"salt", entry(std::string(65, 's'))}}), 207,
         "salt too big", true, aux::counters::dht_invalid_put, nullptr, aux::counters::dht_put_in},
        {"put with a bad token", query("put", {{"token", entry(token)}, {"v", entry("x")}}), 203, "invalid token", true,
         aux::counters::dht_invalid_put, nullptr, aux::counters::dht_put_in},
        {"sample_infohashes", query("sample_infohashes", {{"target", entry(hash20)}}), 0, "", true,
         aux::counters::dht_sample_infohashes_in, "samples"},
        {"unknown with a target", query("vote", {{"target", entry(hash20)}}), 0, "", true, -1, "nodes"},
        {"unknown with an info_hash", query("vote", {{"info_hash", entry(hash20)}}), 0, "", true, -1, "nodes"},
        {"unknown without either", query("vote", {{"target", entry("short")}}), 203, "unknown message", true, -1,
         nullptr},
    };
    // A fresh harness for each row starts the counters at zero, so the sweep at the end can
    // compare absolute values.
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        test::node_harness h;
        node& n = h.add_node("10.0.0.1");
        // Gives the table a node to list, for the rows that expect "nodes".
        n.table().node_seen(node_id(std::string(20, 'a').data()), udp::endpoint(make_address("10.1.0.1"), 1), 10);
        auto const a = ask(h, r.bytes);
        ASSERT_TRUE(a);
        // The transaction id comes back unchanged in replies and errors alike; the requester
        // matches answers by it.
        EXPECT_EQ(a->message.find_key("t")->string(), "tt");
        if (r.code == 0)
        {
            EXPECT_EQ(a->message.find_key("y")->string(), "r");
            EXPECT_FALSE(a->error);
        }
        else
        {
            EXPECT_EQ(a->message.find_key("y")->string(), "e");
            ASSERT_TRUE(a->error);
            EXPECT_EQ(a->error->first, r.code);
            EXPECT_EQ(a->error->second, r.text);
        }
        EXPECT_EQ(a->has("ip"), r.ip_and_r);
        EXPECT_EQ(a->has("r"), r.ip_and_r);
        if (r.ip_and_r)
        {
            EXPECT_EQ(a->message.find_key("ip")->string(), endpoint_to_bytes(requester));
            EXPECT_EQ(a->r().find_key("id")->string(), std::string(n.nid().data(), 20));
            EXPECT_EQ(a->r().find_key("p")->integer(), requester.port());
        }
        if (r.r_key != nullptr)
        {
            EXPECT_NE(a->r().find_key(r.r_key), nullptr);
        }
        // Sweeps the whole range of query counters, so one that moves by mistake fails as well. It
        // depends on the two names being the first and last of that range; a counter placed
        // outside them would go unchecked. The -1 of a row matches no index.
        for (int c = aux::counters::dht_ping_in; c <= aux::counters::dht_invalid_sample_infohashes; ++c)
            EXPECT_EQ(h.counters[c], c == r.counter || c == r.also ? 1 : 0) << "counter " << c;
    }
}

TEST(node_incoming, messages_that_are_not_answered)
{
    struct row
    {
        std::string name;
        std::string bytes;
        bool read_only;
        bool quota;
        // "dht.dht_messages_in_dropped" moved.
        bool dropped;
    };
    // The first three are spelled out by hand because query() can only write a "y" of "q". Apart
    // from that key they are valid pings, so "y" alone decides that they get no answer.
    row const rows[] = {
        {"two-letter y", "d1:ad2:id20:" + requester_id + "e1:q4:ping1:t2:tt1:y2:qqe", false, true, false},
        {"integer y", "d1:ad2:id20:" + requester_id + "e1:q4:ping1:t2:tt1:yi1ee", false, true, false},
        {"no y", "d1:ad2:id20:" + requester_id + "e1:q4:ping1:t2:tte", false, true, false},
        {"read-only node", query("ping", {}), true, true, false},
        {"budget spent", query("ping", {}), false, false, true},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        test::node_harness h;
        // The settings and the quota are in place before the node is created, so it never runs
        // with other values.
        h.settings.set_bool(settings_pack::dht_read_only, r.read_only);
        h.sockets.quota = r.quota;
        h.add_node("10.0.0.1");
        EXPECT_FALSE(ask(h, r.bytes));
        // Covers every counter, not just those of queries: a message ignored for its "y" or by a
        // read-only node leaves no trace in them, while a spent budget is counted.
        for (int c = 0; c < aux::counters::num_metrics; ++c)
            EXPECT_EQ(h.counters[c], c == aux::counters::dht_messages_in_dropped && r.dropped ? 1 : 0) << c;
    }
}

TEST(node_incoming, a_query_on_another_socket_is_left_to_that_socket_s_node)
{
    test::node_harness h;
    h.add_node("10.0.0.1");
    h.add_node("10.0.0.2");
    h.receive(query("ping", {}), requester, 1);
    auto const sent = h.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    // Both nodes share the harness's counters, so a query handled twice would show as 2 here.
    EXPECT_EQ(h.counters[aux::counters::dht_ping_in], 1);
}

TEST(node_incoming, enforced_ids_must_fit_the_sender_s_address)
{
    test::node_harness h;
    h.settings.set_bool(settings_pack::dht_enforce_node_id, true);
    h.add_node("10.0.0.1");
    // Not a private address like the default requester's, so the id check applies, and an id of
    // twenty 'r' bytes does not fit it.
    udp::endpoint const global(make_address("203.0.113.9"), 5000);
    auto const a = ask(h, query("ping", {}), global);
    ASSERT_TRUE(a && a->error);
    EXPECT_EQ(*a->error, std::make_pair(std::int64_t(203), "invalid node ID"s));
    EXPECT_TRUE(a->has("ip"));
    // Unlike errors about a query's arguments, this one leaves out "r" and with it the node's own
    // id.
    EXPECT_FALSE(a->has("r"));

    // An id made for the address passes.
    entry e;
    e["y"] = "q";
    e["q"] = "ping";
    e["t"] = "tt";
    // The id is derived from the sender's address, so the same ping from the same endpoint now
    // passes.
    node_id const fitting = generate_id(global.address());
    e["a"]["id"] = std::string(fitting.data(), 20);
    auto const ok = ask(h, test::encode(e), global);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->error);
}

TEST(node_incoming, the_ip_key_of_any_message_is_a_vote_on_our_address)
{
    struct row
    {
        std::string ip;
        std::optional<address> vote;
    };
    // Six bytes are an IPv4 address and port, eighteen an IPv6 address and port. The port is not
    // part of the vote, and a string of three bytes fits neither form and casts none.
    row const rows[] = {
        {"\x01\x02\x03\x04\x1a\xe1"s, make_address("1.2.3.4")},
        {std::string("\x20\x01\x0d\xb8", 4) + std::string(12, '\0') + "\x1a\xe1", make_address("2001:db8::")},
        {"\x01\x02\x03"s, std::nullopt},
    };
    for (row const& r : rows)
    {
        // The same dictionary is sent as reply, error and query. As a query it has no "q" and no
        // "a", yet the vote counts: "ip" is read whether or not the rest makes sense.
        for (char const* y : {"r", "e", "q"})
        {
            test::node_harness h;
            h.add_node("10.0.0.1");
            entry e;
            e["y"] = y;
            e["t"] = "zz";
            e["ip"] = r.ip;
            e["r"]["id"] = requester_id;
            h.receive(test::encode(e), requester);
            // Compares the whole list, so a vote cast twice for one message fails too.
            if (r.vote)
                EXPECT_EQ(h.log.external_addresses, std::vector<address>{*r.vote}) << y;
            else
                EXPECT_TRUE(h.log.external_addresses.empty()) << y;
        }
    }
}

// Asks for a token, then announces with it.
struct announce_fixture
{
    announce_fixture() : n(h.add_node("10.0.0.1")) {}

    std::string token_for(std::string const& info_hash)
    {
        // Expects the get_peers to be answered with a token; there is no check before the answer
        // is used.
        auto const a = ask(h, query("get_peers", {{"info_hash", entry(info_hash)}}));
        return a->r().find_key("token")->string();
    }

    std::optional<answer> announce(std::string const& token, args_t extra = {})
    {
        // The extra arguments go behind the defaults, and query() lets the last one win, so a
        // caller can replace the port by passing "port" again.
        args_t args = {{"info_hash", entry(hash20)}, {"port", entry(6881)}, {"token", entry(token)}};
        for (auto& x : extra) args.push_back(std::move(x));
        return ask(h, query("announce_peer", args));
    }

    // The peers a get_peers for hash20 returns now.
    std::vector<std::string> peers()
    {
        auto const a = ask(h, query("get_peers", {{"info_hash", entry(hash20)}}));
        std::vector<std::string> ret;
        // "values" is missing while no peer is stored, which comes out as an empty list.
        if (entry const* v = a->r().find_key("values"))
            for (entry const& p : v->list()) ret.push_back(p.string());
        return ret;
    }

    // Must stay declared before `n`: members are initialized in this order, and `n` refers to a
    // node made by `h`.
    test::node_harness h;
    node& n;
};

TEST(node_incoming, a_token_lives_through_one_key_rotation_not_two)
{
    announce_fixture f;
    std::string const token = f.token_for(hash20);
    ASSERT_EQ(token.size(), 4u);
    EXPECT_FALSE(f.announce(token)->error);
    // After one rotation the token no longer matches the current key but still matches the one
    // before. The second rotation drops that key too, and the same token is refused.
    f.n.new_write_key();
    EXPECT_FALSE(f.announce(token)->error);
    // Both accepted announces count, although they name the same peer and hash.
    EXPECT_EQ(f.h.counters[aux::counters::dht_announce_peer_in], 2);
    f.n.new_write_key();
    auto const refused = f.announce(token);
    ASSERT_TRUE(refused->error);
    EXPECT_EQ(refused->error->second, "invalid token");

    // A token binds the target too, and must be four bytes long.
    EXPECT_EQ(f.announce(f.token_for(std::string(20, 'o')))->error->second, "invalid token");
    // Empties the log so that the comparison below sees just the line from the next announce.
    f.h.log.take_lines();
    EXPECT_EQ(f.announce("12345")->error->second, "invalid token");
    // The requester gets the same text for a wrong length as for a wrong value; the log is where
    // the two differ.
    EXPECT_EQ(f.h.log.lines, std::vector<std::string>{"token of incorrect length: 5"});
}

TEST(node_incoming, announces_store_the_peer_and_reach_the_observer_only_with_a_valid_token)
{
    announce_fixture f;
    // Four bytes long, so it passes the length check and fails on its value.
    EXPECT_TRUE(f.announce("abcd")->error);
    EXPECT_TRUE(f.h.log.announces.empty());
    EXPECT_TRUE(f.peers().empty());

    // The implied port replaces even a port out of range.
    EXPECT_FALSE(f.announce(f.token_for(hash20), {{"implied_port", entry(1)}, {"port", entry(70000)}})->error);
    // Exactly one entry: the refused announce above left nothing behind.
    ASSERT_EQ(f.h.log.announces.size(), 1u);
    EXPECT_EQ(f.h.log.announces[0].second, requester.port());
    // Read back through get_peers, the peer has the port the packet came from, 4000, and neither
    // 6881 nor 70000.
    EXPECT_EQ(f.peers(), std::vector<std::string>{endpoint_to_bytes(requester)});
}

TEST(node_incoming, replies_carry_the_nodes_of_the_families_asked_for)
{
    struct row
    {
        std::vector<std::string> want;
        bool nodes;
        bool nodes6;
    };
    // Without "want" the reply follows the IPv4 the query came over. A "want" that names no known
    // family is still obeyed, so that reply has no node list at all.
    row const rows[] = {
        {{}, true, false},
        {{"n6"}, false, true},
        {{"n4", "n6"}, true, true},
        {{"x"}, false, false},
    };
    for (row const& r : rows)
    {
        test::node_harness h;
        node& v4 = h.add_node("10.0.0.1");
        node& v6 = h.add_node("fd00::1");
        // Each table holds one node of its own family, so a reply with both lists has to draw on
        // both nodes of the harness, not just the one asked.
        v4.table().node_seen(node_id(std::string(20, 'a').data()), udp::endpoint(make_address("10.1.0.1"), 1), 10);
        v6.table().node_seen(node_id(std::string(20, 'b').data()), udp::endpoint(make_address("fd00::2"), 1), 10);
        args_t args = {{"info_hash", entry(hash20)}};
        if (!r.want.empty())
        {
            entry w(entry::list_t);
            for (auto const& x : r.want) w.list().emplace_back(x);
            args.emplace_back("want", w);
        }
        auto const a = ask(h, query("get_peers", args));
        ASSERT_TRUE(a);
        entry const* nodes = a->r().find_key("nodes");
        entry const* nodes6 = a->r().find_key("nodes6");
        EXPECT_EQ(nodes != nullptr, r.nodes);
        EXPECT_EQ(nodes6 != nullptr, r.nodes6);
        if (nodes != nullptr)
        {
            // A compact entry of 26 bytes: the id, 0a 01 00 01 for the address and 00 01 for the
            // port. The s suffix keeps the zero bytes that a plain literal would end at.
            EXPECT_EQ(nodes->string(), std::string(20, 'a') + "\x0a\x01\x00\x01\x00\x01"s);
        }
        if (nodes6 != nullptr)
        {
            // One IPv6 entry: 20 id bytes, 16 of address and 2 of port.
            EXPECT_EQ(nodes6->string().size(), 38u);
        }
    }
}

// A get for the target, its token, then a put with the given arguments.
std::optional<answer> put_with_token(test::node_harness& h, sha1_hash const& target, args_t args)
{
    // A token is bound to the target it was given for. The put is therefore accepted only if the
    // node works out this same target from the put's arguments, which makes a put without error a
    // check of the target as well.
    auto const g = ask(h, query("get", {{"target", entry(std::string(target.data(), 20))}}));
    args.emplace_back("token", entry(g->r().find_key("token")->string()));
    return ask(h, query("put", args));
}

TEST(node_incoming, immutable_items_are_stored_under_their_hash)
{
    test::node_harness h;
    h.add_node("10.0.0.1");
    // The target is the hash of the bencoded value, length prefix included, while the put passes
    // the bare string and leaves the prefix to the encoder.
    std::string const value = "12:Hello World!";
    sha1_hash const target = item_target_id(value);
    EXPECT_FALSE(put_with_token(h, target, {{"v", entry("Hello World!")}})->error);
    EXPECT_EQ(h.counters[aux::counters::dht_put_in], 1);
    auto const g = ask(h, query("get", {{"target", entry(std::string(target.data(), 20))}}));
    EXPECT_EQ(g->r().find_key("v")->string(), "Hello World!");

    // A 31-byte key is no key: the item is immutable, under the value's hash.
    std::string const other = "5:other";
    // The token was fetched for the value's hash, so success shows that the short key played no
    // part in the target.
    EXPECT_FALSE(
        put_with_token(h, item_target_id(other), {{"v", entry("other")}, {"k", entry(std::string(31, 'k'))}})->error);
}

TEST(node_incoming, a_key_without_sequence_number_or_signature_files_an_immutable_item_under_the_key)
{
    std::string const key(32, 'k');
    std::string const salt = "salt";
    struct row
    {
        char const* name;
        args_t extra;
        // The salt that goes into the expected target; it has to agree with the "salt" in `extra`,
        // or the token would be for another target.
        std::string target_salt;
    };
    row const rows[] = {
        {"no seq", {{"sig", entry(std::string(64, 's'))}}, ""},
        {"no sig", {{"seq", entry(1)}}, ""},
        {"neither", {}, ""},
        {"salted", {{"salt", entry(salt)}}, salt},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        test::node_harness h;
        h.add_node("10.0.0.1");
        public_key pk{};
        std::copy(key.begin(), key.end(), pk.begin());
        // Computed from the salt and the key, not from the value; the token is fetched for this
        // target.
        sha1_hash const target = item_target_id(r.target_salt, pk);
        args_t args = r.extra;
        args.emplace_back("v", entry("unsigned"));
        args.emplace_back("k", entry(key));
        auto const a = put_with_token(h, target, args);
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->error);
        EXPECT_EQ(h.counters[aux::counters::dht_put_in], 1);
        EXPECT_EQ(h.counters[aux::counters::dht_invalid_put], 0);

        auto const g = ask(h, query("get", {{"target", entry(std::string(target.data(), 20))}}));
        ASSERT_TRUE(g);
        ASSERT_NE(g->r().find_key("v"), nullptr);
        EXPECT_EQ(g->r().find_key("v")->string(), "unsigned");
        // Immutable: no sequence number or signature comes back with it.
        EXPECT_EQ(g->r().find_key("seq"), nullptr);
        EXPECT_EQ(g->r().find_key("sig"), nullptr);
        // Nothing is filed under the value's own hash.
        auto const by_value = ask(
            h, query("get", {{"target", entry(std::string(item_target_id(std::string("8:unsigned")).data(), 20))}}));
        ASSERT_TRUE(by_value);
        EXPECT_EQ(by_value->r().find_key("v"), nullptr);
    }
}

TEST(node_incoming, mutable_items_keep_the_newest_signed_value)
{
    test::node_harness h;
    h.add_node("10.0.0.1");
    // 64 bytes is the longest salt accepted; the table of queries above has 65 refused.
    std::string const salt(64, 's');
    sha1_hash const target = item_target_id(salt, test::bep44_public_key);
    // Signs the value and sends it with a fresh token, so a refusal comes from the item's own
    // fields and never from a stale token.
    auto const put = [&](std::string const& v, std::int64_t seq, std::optional<std::int64_t> cas = std::nullopt,
                         bool good_signature = true) {
        // The signature covers the bencoded form, "5:first" for the first row, though "v" is
        // passed as the bare string.
        std::string const bencoded = std::to_string(v.size()) + ":" + v;
        signature sig = sign_mutable_item(bencoded, salt, seq, test::bep44_public_key, test::bep44_secret_key);
        // One flipped bit leaves the length right, so the signature is refused for its content.
        if (!good_signature) sig[0] ^= 1;
        args_t args = {{"v", entry(v)},
                       {"seq", entry(seq)},
                       {"salt", entry(salt)},
                       {"k", entry(std::string(test::bep44_public_key.data(), 32))},
                       {"sig", entry(std::string(sig.data(), 64))}};
        if (cas) args.emplace_back("cas", entry(*cas));
        return put_with_token(h, target, args);
    };
    // Needs an item in the store, since "v" and "seq" are read without a check. The first row
    // provides it.
    auto const stored = [&] {
        auto const g = ask(h, query("get", {{"target", entry(std::string(target.data(), 20))}}));
        return std::make_pair(g->r().find_key("v")->string(), g->r().find_key("seq")->integer());
    };

    struct row
    {
        std::string value;
        std::int64_t seq;
        std::optional<std::int64_t> cas;
        bool good_signature;
        int code;
        std::string text;
        std::pair<std::string, std::int64_t> after;
    };
    // The rows share one harness and build on each other, so their order matters. With 5 stored, 4
    // is too old, and 6 is refused with a "cas" of 4 but accepted with 5. After that -1 is
    // reported as negative rather than old, and 7 is new enough that only its signature can fail.
    row const rows[] = {
        // Nothing is stored yet: "cas" is not looked at.
        {"first", 5, 9, true, 0, "", {"first", 5}},
        // Accepted, but the store keeps the value it has for that number.
        {"same seq", 5, std::nullopt, true, 0, "", {"first", 5}},
        {"older", 4, std::nullopt, true, 302, "old sequence number", {"first", 5}},
        {"wrong cas", 6, 4, true, 301, "CAS mismatch", {"first", 5}},
        {"right cas", 6, 5, true, 0, "", {"right cas", 6}},
        {"negative", -1, std::nullopt, true, 203, "invalid (negative) sequence number", {"right cas", 6}},
        {"forged", 7, std::nullopt, false, 206, "invalid signature", {"right cas", 6}},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.value);
        auto const a = put(r.value, r.seq, r.cas, r.good_signature);
        ASSERT_TRUE(a);
        if (r.code == 0)
            EXPECT_FALSE(a->error);
        else
            EXPECT_EQ(a->error, std::make_pair(std::int64_t(r.code), r.text));
        // Reads the item back after refusals too, to show that a refused put leaves the stored
        // value and number alone.
        EXPECT_EQ(stored(), r.after);
    }
}

} // namespace
} // namespace quillon::dht
