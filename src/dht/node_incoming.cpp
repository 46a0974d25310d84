// A DHT node's incoming half: classifying messages, answering the seven queries, write tokens and
// the node lists of replies.
#include "quillon/kademlia/node.hpp"

#include <array>
#include <cstring>
#include <string>

#include "quillon/aux/big_endian.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/entry.hpp"
#include "quillon/hasher.hpp"
#include "quillon/kademlia/dht_observer.hpp"
#include "quillon/kademlia/dht_storage.hpp"
#include "quillon/kademlia/msg.hpp"
#include "quillon/kademlia/socket_manager.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::dht {

namespace {

using boost::asio::ip::udp;
using vk = key_desc_t;

// Error codes of KRPC replies.
constexpr int protocol_error = 203;
constexpr int message_too_big = 205;
constexpr int invalid_signature = 206;
constexpr int salt_too_big = 207;
constexpr int cas_mismatch = 301;
constexpr int old_sequence_number = 302;

// Values stored for others are at most this long, bencoded.
constexpr std::size_t max_item_value_size = 1000;
// A port announced to us must fit in 16 bits.
constexpr std::uint32_t max_port = 65535;

// incoming_request() reads the results by position, top[0] to top[3], so reordering rows here
// means changing the indices there. "id" is looked up inside "a", whose children are parsed as
// part of this table.
constexpr std::array<key_desc_t, 4> top_level_desc = {{
    {"q", bdecode_node::string_t, 0, 0},
    {"ro", bdecode_node::int_t, 0, vk::optional},
    {"a", bdecode_node::dict_t, 0, vk::parse_children},
    {"id", bdecode_node::string_t, 20, vk::last_child},
}};

constexpr std::array<key_desc_t, 2> find_node_desc = {{
    {"target", bdecode_node::string_t, 20, 0},
    {"want", bdecode_node::list_t, 0, vk::optional},
}};

constexpr std::array<key_desc_t, 4> get_peers_desc = {{
    {"info_hash", bdecode_node::string_t, 20, 0},
    {"noseed", bdecode_node::int_t, 0, vk::optional},
    {"scrape", bdecode_node::int_t, 0, vk::optional},
    {"want", bdecode_node::list_t, 0, vk::optional},
}};

constexpr std::array<key_desc_t, 6> announce_desc = {{
    {"info_hash", bdecode_node::string_t, 20, 0},
    {"port", bdecode_node::int_t, 0, 0},
    {"token", bdecode_node::string_t, 0, 0},
    {"n", bdecode_node::string_t, 0, vk::optional},
    {"seed", bdecode_node::int_t, 0, vk::optional},
    {"implied_port", bdecode_node::int_t, 0, vk::optional},
}};

// "seq" comes first here, so the target is values[1], unlike in the other tables.
constexpr std::array<key_desc_t, 3> get_desc = {{
    {"seq", bdecode_node::int_t, 0, vk::optional},
    {"target", bdecode_node::string_t, 20, 0},
    {"want", bdecode_node::list_t, 0, vk::optional},
}};

// "v" has no fixed type because an item may be any bencoded value. The lengths demanded for "k"
// and "sig" are what allow the put handler to copy them without measuring.
constexpr std::array<key_desc_t, 7> put_desc = {{
    {"token", bdecode_node::string_t, 0, 0},
    {"v", bdecode_node::none_t, 0, 0},
    {"seq", bdecode_node::int_t, 0, vk::optional},
    {"k", bdecode_node::string_t, 32, vk::optional},
    {"sig", bdecode_node::string_t, 64, vk::optional},
    {"cas", bdecode_node::int_t, 0, vk::optional},
    {"salt", bdecode_node::string_t, 0, vk::optional},
}};

constexpr std::array<key_desc_t, 2> sample_infohashes_desc = {{
    {"target", bdecode_node::string_t, 20, 0},
    {"want", bdecode_node::list_t, 0, vk::optional},
}};

// A message's arguments checked against one query's table.
template <std::size_t N>
struct checked_args
{
    // values[i] belongs to row i of the table. An absent optional key leaves an empty node, so
    // handlers test it before reading.
    std::array<bdecode_node, N> values;
    std::array<char, 200> error{};
    bool ok = false;

    // N is deduced from the table, so the result array always has the table's size.
    checked_args(bdecode_node const& args, std::array<key_desc_t, N> const& desc)
    {
        ok = verify_message(args, desc, values, error);
    }
};

constexpr std::size_t write_token_size = 4;

// The first bytes of SHA-1 over the requester's address, a secret and the target: only we can make
// it, and only for that address and target. Only we read it, so the address goes in as its bytes.
std::string write_token(hasher& h, address const& addr, std::array<char, 4> const& secret, sha1_hash const& target)
{
    // One hasher serves all the tokens, so whatever the previous one left in it must be cleared
    // first.
    h.reset();
    if (addr.is_v4())
    {
        auto const b = addr.to_v4().to_bytes();
        h.update(reinterpret_cast<char const*>(b.data()), int(b.size()));
    }
    else
    {
        auto const b = addr.to_v6().to_bytes();
        h.update(reinterpret_cast<char const*>(b.data()), int(b.size()));
    }
    h.update(secret.data(), int(secret.size()));
    h.update(target.data(), int(sha1_hash::size()));
    sha1_hash const digest = h.final();
    // Cut to four bytes to keep replies and the later announce or put small; verify_token()
    // demands exactly this length.
    return std::string(digest.data(), write_token_size);
}

} // namespace

// Entry point for a received message: queries are answered here, while replies and errors go to
// the rpc manager. A "y" that is missing, longer than one character or unknown gets no response.
void node::incoming(aux::listen_socket_handle const& s, msg const& m)
{
    bdecode_node const y = m.message.dict_find_string("y");
    if (!y || y.string_length() != 1) return;

    // Another node reporting our external address speaks only for the socket its packet reached,
    // so this node takes the report only from its own socket.
    bool const own_socket = s == m_sock;
    if (own_socket && m_observer != nullptr)
    {
        bdecode_node const ip = m.message.dict_find_string("ip");
        // The field holds the address followed by a port, 18 bytes for IPv6 and 6 for IPv4, and
        // only the address is read. The longer form is tested first because it would pass the
        // shorter test too.
        if (ip && ip.string_length() >= 16)
            m_observer->set_external_address(m_sock, address_from_bytes<address_v6>(ip.string_ptr()), m.addr.address());
        else if (ip && ip.string_length() >= 4)
            m_observer->set_external_address(m_sock, address_from_bytes<address_v4>(ip.string_ptr()), m.addr.address());
    }

    switch (y.string_ptr()[0])
    {
    case 'e': incoming_error(m); return;
    case 'q': {
        // A read-only node stays silent toward queries. Replies and errors below are not held
        // back, as it still sends queries of its own.
        if (m_settings.get_bool(settings_pack::dht_read_only) || !own_socket) return;
        // Checked before the query is handled, so an exhausted quota costs neither lookups nor a
        // reply.
        if (!m_sock_man->has_quota())
        {
            m_counters.inc_stats_counter(aux::counters::dht_messages_in_dropped, 1);
            return;
        }
        entry e;
        incoming_request(m, e);
        // Errors go out here too: incoming_request() writes either outcome into e.
        m_sock_man->send_packet(m_sock, e, m.addr);
        return;
    }
    case 'r': {
        node_id id;
        m_rpc.incoming(m, &id);
        return;
    }
    default: return;
    }
}

void node::incoming_error(msg const& m)
{
    if (should_log())
    {
        bdecode_node const err = m.message.dict_find_list("e");
        // A KRPC error is a list of code and text. Size and types are checked before reading, as
        // the sender may have put anything there.
        if (err && err.list_size() > 1 && err.list_at(0).type() == bdecode_node::int_t
            && err.list_at(1).type() == bdecode_node::string_t)
            m_observer->log(dht_logger::node, "INCOMING ERROR: (%lld) %s",
                            static_cast<long long>(err.list_at(0).int_value()),
                            std::string(err.list_at(1).string_value()).c_str());
        else
            m_observer->log(dht_logger::node, "INCOMING ERROR (malformed)");
    }
    node_id id;
    // An error also answers one of our queries, so the rpc manager gets it just as it gets a
    // reply.
    m_rpc.incoming(m, &id);
}

namespace {

// Turns a reply already begun into an error by overwriting "y" and adding "e"; the transaction id
// stays, so the requester can still match it.
void build_error_reply(entry& reply, char const* message, int code)
{
    reply["y"] = "e";
    entry::list_type& l = reply["e"].list();
    l.emplace_back(code);
    l.emplace_back(message);
}

} // namespace

// Fills e with the whole response to one query and sends nothing itself. The common fields and
// checks come first, then a branch per query adds to the reply or calls fail().
void node::incoming_request(msg const& m, entry& e)
{
    e["y"] = "r";
    // Echoed before anything can fail, so that error replies carry it as well.
    e["t"] = m.message.dict_find_string_value("t");

    std::array<bdecode_node, top_level_desc.size()> top;
    std::array<char, 200> error{};
    if (!verify_message(m.message, top_level_desc, top, error))
    {
        build_error_reply(e, error.data(), protocol_error);
        return;
    }

    // Tells the requester its address as seen from here, which is how nodes learn their external
    // address (BEP 42).
    e["ip"] = endpoint_to_bytes(m.addr);

    bool const read_only = top[1] && top[1].int_value() != 0;
    // verify_message() has already made sure that this string is 20 bytes long.
    node_id const id(top[3].string_ptr());

    // Local addresses get through with any id, because verify_id() accepts them.
    if (m_settings.get_bool(settings_pack::dht_enforce_node_id) && !verify_id(id, m.addr.address()))
    {
        build_error_reply(e, "invalid node ID", protocol_error);
        return;
    }

    // A read-only node answers no queries, so it would be of no use in the table.
    if (!read_only) m_table.heard_about(id, m.addr);

    entry& reply = e["r"];
    m_rpc.add_our_id(reply);
    reply["p"] = m.addr.port();

    std::string_view const query = top[0].string_value();
    bdecode_node const& arg_ent = top[2];

    // The observer may take over a query entirely: if it returns true, e is sent as the observer
    // left it.
    if (m_observer != nullptr && m_observer->on_dht_request(query, m.addr, m.message, e)) return;

    // Counts the failure and writes the error in one step. A negative counter means that there is
    // none to raise. It returns nothing, so handlers can write return fail(...).
    auto const fail = [&](int counter, char const* text, int code = protocol_error) {
        if (counter >= 0) m_counters.inc_stats_counter(counter, 1);
        build_error_reply(e, text, code);
    };

    if (query == "ping")
    {
        // Nothing more to add: the id put into the reply above is the whole answer to a ping.
        m_counters.inc_stats_counter(aux::counters::dht_ping_in, 1);
    }
    else if (query == "find_node")
    {
        checked_args const a(arg_ent, find_node_desc);
        if (!a.ok) return fail(aux::counters::dht_invalid_find_node, a.error.data());
        m_counters.inc_stats_counter(aux::counters::dht_find_node_in, 1);
        write_nodes_entries(sha1_hash(a.values[0].string_ptr()), a.values[1], reply);
    }
    else if (query == "get_peers")
    {
        checked_args const a(arg_ent, get_peers_desc);
        if (!a.ok) return fail(aux::counters::dht_invalid_get_peers, a.error.data());
        m_counters.inc_stats_counter(aux::counters::dht_get_peers_in, 1);
        sha1_hash const info_hash(a.values[0].string_ptr());
        write_nodes_entries(info_hash, a.values[3], reply);
        if (m_observer != nullptr) m_observer->get_peers(info_hash);
        bool const noseed = a.values[1] && a.values[1].int_value() != 0;
        bool const scrape = a.values[2] && a.values[2].int_value() != 0;
        bool const full = m_storage.get_peers(info_hash, noseed, scrape, m.addr.address(), reply);
        // A full storage withholds the token, and without one the requester can't announce here,
        // so it turns to other nodes.
        if (!full) reply["token"] = generate_token(m.addr.address(), info_hash);
        // find_key() is used because indexing with "values" would add the key to the reply when it
        // is missing.
        if (entry const* values = reply.find_key("values");
            values != nullptr && values->type() == entry::list_t && m_observer != nullptr)
            m_observer->log(dht_logger::node, "values: %d", int(values->list().size()));
    }
    else if (query == "announce_peer")
    {
        checked_args const a(arg_ent, announce_desc);
        if (!a.ok) return fail(aux::counters::dht_invalid_announce, a.error.data());
        sha1_hash const info_hash(a.values[0].string_ptr());
        std::int64_t port = a.values[1].int_value();
        // Lets a peer behind a NAT announce the port its packets come from. "port" must be present
        // all the same, as announce_desc doesn't mark it optional.
        if (a.values[5] && a.values[5].int_value() != 0) port = m.addr.port();
        if (static_cast<std::uint32_t>(port) > max_port)
            return fail(aux::counters::dht_invalid_announce, "invalid port");

        // Only an announce with a valid token is one: anyone can claim any address in a bare datagram.
        if (!verify_token(a.values[2].string_value(), info_hash, m.addr))
            return fail(aux::counters::dht_invalid_announce, "invalid token");
        if (m_observer != nullptr) m_observer->announce(info_hash, m.addr.address(), int(port));

        m_counters.inc_stats_counter(aux::counters::dht_announce_peer_in, 1);
        // The valid token shows that the sender received an earlier reply at this address, so it
        // counts as seen and not just heard of. No round trip was measured, hence unknown_rtt.
        m_table.node_seen(id, m.addr, node_entry::unknown_rtt);
        std::string_view const name = a.values[3] ? a.values[3].string_value() : std::string_view();
        bool const seed = a.values[4] && a.values[4].int_value() != 0;
        // The address is the packet's own source, never an argument, so a requester can only
        // announce the address its token was made for.
        m_storage.announce_peer(info_hash, boost::asio::ip::tcp::endpoint(m.addr.address(), std::uint16_t(port)), name,
                                seed);
    }
    else if (query == "get")
    {
        checked_args const a(arg_ent, get_desc);
        if (!a.ok) return fail(aux::counters::dht_invalid_get, a.error.data());
        m_counters.inc_stats_counter(aux::counters::dht_get_in, 1);
        sha1_hash const target(a.values[1].string_ptr());
        // Issued even if nothing is stored, because a put needs a token for its target first.
        reply["token"] = generate_token(m.addr.address(), target);
        write_nodes_entries(target, a.values[2], reply);
        // Only mutable items have sequence numbers, so a "seq" in the query skips the immutable
        // ones. Without it the immutable store is tried first and the mutable one after.
        if (a.values[0])
            m_storage.get_mutable_item(target, a.values[0].int_value(), false, reply);
        else if (!m_storage.get_immutable_item(target, reply))
            m_storage.get_mutable_item(target, 0, true, reply);
    }
    else if (query == "put")
    {
        checked_args const a(arg_ent, put_desc);
        if (!a.ok) return fail(aux::counters::dht_invalid_put, a.error.data());
        bdecode_node const& seq_node = a.values[2];
        bdecode_node const& k = a.values[3];
        bdecode_node const& sig = a.values[4];
        if (arg_ent.find_soft_error(error)) return fail(aux::counters::dht_invalid_put, error.data());

        m_counters.inc_stats_counter(aux::counters::dht_put_in, 1);
        bool const is_mutable = k && seq_node && sig;

        // The limit applies to the encoded bytes: a string of 996 characters takes 1000 with its
        // "996:" prefix and passes, one of 997 takes 1001 and does not.
        std::span<char const> const value = a.values[1].data_section();
        if (value.empty() || value.size() > max_item_value_size)
            return fail(aux::counters::dht_invalid_put, "message too big", message_too_big);

        // Without a "salt" key the span stays empty, which item_target_id() and canonical_string()
        // treat as no salt at all.
        std::span<char const> salt;
        if (a.values[6]) salt = {a.values[6].string_ptr(), std::size_t(a.values[6].string_length())};
        if (salt.size() > max_salt_size) return fail(aux::counters::dht_invalid_put, "salt too big", salt_too_big);

        public_key pk{};
        if (k) std::copy_n(k.string_ptr(), pk.size(), pk.begin());
        // A key without its sequence number or signature files an immutable item under the key's
        // target; whoever gets it checks it by its hash like any immutable item.
        sha1_hash const target = k ? item_target_id(salt, pk) : item_target_id(value);

        // The token is bound to the target, so one handed out by a get for a different target
        // fails here.
        if (!verify_token(a.values[0].string_value(), target, m.addr))
            return fail(aux::counters::dht_invalid_put, "invalid token");

        if (!is_mutable)
        {
            m_storage.put_immutable_item(target, value, m.addr.address());
        }
        else
        {
            sequence_number const seq = seq_node.int_value();
            if (seq < 0) return fail(aux::counters::dht_invalid_put, "invalid (negative) sequence number");
            signature sg{};
            std::copy_n(sig.string_ptr(), sg.size(), sg.begin());
            // Comes before the stored item is consulted, so the CAS and sequence answers below go
            // only to puts signed with the item's key.
            if (!verify_mutable_item(value, salt, seq, pk, sg))
                return fail(aux::counters::dht_invalid_put, "invalid signature", invalid_signature);

            sequence_number stored = 0;
            // The first put for a target skips both checks, as there is nothing to compare "cas"
            // or "seq" with.
            if (m_storage.get_mutable_item_seq(target, stored))
            {
                // With 5 stored, a cas of 4 fails here, so a writer that has read an outdated item
                // cannot overwrite a newer one. Leaving "cas" out skips the test.
                if (a.values[5] && a.values[5].int_value() != stored)
                    return fail(aux::counters::dht_invalid_put, "CAS mismatch", cas_mismatch);
                // Only a lower number is refused here: with 5 stored, 4 fails, while 5 and 6 go on
                // to the storage.
                if (seq < stored)
                    return fail(aux::counters::dht_invalid_put, "old sequence number", old_sequence_number);
            }
            m_storage.put_mutable_item(target, value, sg, seq, pk, salt, m.addr.address());
        }
        m_table.node_seen(id, m.addr, node_entry::unknown_rtt);
    }
    else if (query == "sample_infohashes")
    {
        checked_args const a(arg_ent, sample_infohashes_desc);
        if (!a.ok) return fail(aux::counters::dht_invalid_sample_infohashes, a.error.data());
        m_counters.inc_stats_counter(aux::counters::dht_sample_infohashes_in, 1);
        // The samples don't depend on the target; that only selects the nodes added next, which
        // let the requester move on through the DHT.
        m_storage.get_infohashes_sample(reply);
        write_nodes_entries(sha1_hash(a.values[0].string_ptr()), a.values[1], reply);
    }
    else
    {
        // An unknown query still gets the nodes closest to what it names (BEP 5's forward compatibility).
        bdecode_node target = arg_ent.dict_find_string("target");
        if (!target || target.string_length() != int(sha1_hash::size())) target = arg_ent.dict_find_string("info_hash");
        // The length has to be exact because sha1_hash reads 20 bytes from the pointer. There is
        // no counter for unknown queries, hence the -1.
        if (!target || target.string_length() != int(sha1_hash::size())) return fail(-1, "unknown message");
        write_nodes_entries(sha1_hash(target.string_ptr()), arg_ent.dict_find_list("want"), reply);
    }
}

// Adds the nodes closest to info_hash. Without a "want" list these come from this node's own
// table; with one, each name in it selects the node whose table is used, so an IPv4 node can hand
// out IPv6 nodes too.
void node::write_nodes_entries(sha1_hash const& info_hash, bdecode_node const& want, entry& r)
{
    std::vector<node_entry> nodes;
    if (want.type() != bdecode_node::list_t)
    {
        m_table.find_node(info_hash, nodes, 0);
        write_nodes_entry(r[m_protocol->nodes_key], nodes);
        return;
    }
    for (int i = 0; i < want.list_size(); ++i)
    {
        bdecode_node const w = want.list_at(i);
        if (w.type() != bdecode_node::string_t) continue;
        node* const n = m_get_foreign_node(info_hash, std::string(w.string_value()));
        // A name that no node answers to is passed over, so a list of unknown names leaves the
        // reply without nodes.
        if (n == nullptr) continue;
        nodes.clear();
        n->m_table.find_node(info_hash, nodes, 0);
        // The key is that of the node that supplied the entries, "nodes" or "nodes6", since
        // readers tell the entry size from it.
        write_nodes_entry(r[n->m_protocol->nodes_key], nodes);
    }
}

void write_nodes_entry(entry& r, std::vector<node_entry> const& nodes)
{
    std::string& out = r.string();
    // Every reply carries one: written in place, with a single allocation.
    std::size_t size = 0;
    // Must match what the loop below writes: 20 bytes of id plus 6 for IPv4 or 18 for IPv6, so
    // eight IPv4 nodes take 208 bytes.
    for (node_entry const& n : nodes) size += node_id::size() + (n.endpoint.address().is_v6() ? 18 : 6);
    std::size_t const start = out.size();
    out.resize(start + size);
    // Taken after the resize, which may move the string's storage. Starting at the old end keeps
    // anything already in the string.
    char* p = out.data() + start;
    for (node_entry const& n : nodes)
    {
        std::memcpy(p, n.id.data(), node_id::size());
        p += node_id::size();
        address const a = n.endpoint.address();
        if (a.is_v6())
        {
            auto const b = a.to_v6().to_bytes();
            p = std::copy(b.begin(), b.end(), p);
        }
        else
        {
            auto const b = a.to_v4().to_bytes();
            p = std::copy(b.begin(), b.end(), p);
        }
        aux::write_u16(p, n.endpoint.port());
    }
}

// New tokens are made with the current secret only; the previous one serves just for checking.
std::string node::generate_token(address const& addr, sha1_hash const& info_hash) const
{
    return write_token(m_token_hasher, addr, m_secret[0], info_hash);
}

bool node::verify_token(std::string_view token, sha1_hash const& info_hash, udp::endpoint const& addr) const
{
    // A wrong length can't match, so it is refused before any hashing is done.
    if (token.size() != write_token_size)
    {
        if (m_observer != nullptr)
            m_observer->log(dht_logger::node, "token of incorrect length: %d", int(token.size()));
        return false;
    }
    // A token of the previous key stays good, so a token lives through one rotation.
    return token == write_token(m_token_hasher, addr.address(), m_secret[0], info_hash)
           || token == write_token(m_token_hasher, addr.address(), m_secret[1], info_hash);
}

// Each call ages the tokens by one step: one made before the call is still accepted after it
// through m_secret[1], and refused after the next.
void node::new_write_key()
{
    // Has to come first: once m_secret[0] is overwritten, the tokens in circulation could no
    // longer be checked.
    m_secret[1] = m_secret[0];
    aux::crypto_random_bytes(m_secret[0]);
}

} // namespace quillon::dht
