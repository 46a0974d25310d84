// Asking for the peers of an info-hash, and the obfuscated variant that tells far nodes only the
// bits of the info-hash their id shares with it, plus four.
#include "quillon/kademlia/get_peers.hpp"

#include "quillon/aux/counters.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/entry.hpp"
#include "quillon/hex.hpp"
#include "quillon/kademlia/dht_observer.hpp"
#include "quillon/kademlia/msg.hpp"
#include "quillon/kademlia/observer.hpp"

namespace quillon::dht {

namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

// The closest answers of the obfuscated phase that the real question goes to.
constexpr int max_phase_two_seeds = 16;

} // namespace

// Decodes a list of compact endpoints. Anything other than a list gives an empty result.
std::vector<tcp::endpoint> read_peer_list(bdecode_node const& values)
{
    std::vector<tcp::endpoint> ret;
    if (values.type() != bdecode_node::list_t) return ret;
    for (int i = 0; i < values.list_size(); ++i)
    {
        bdecode_node const e = values.list_at(i);
        // An element that is not a string ends the reading, but the peers decoded so far are kept.
        if (e.type() != bdecode_node::string_t) break;
        // 6 bytes are an IPv4 address and port (4 + 2), 18 an IPv6 address and port (16 + 2).
        // Strings of other lengths are skipped and the loop goes on.
        if (e.string_length() == 6)
            ret.push_back(endpoint_from_bytes<tcp::endpoint, address_v4>(e.string_ptr()));
        else if (e.string_length() == 18)
            ret.push_back(endpoint_from_bytes<tcp::endpoint, address_v6>(e.string_ptr()));
    }
    return ret;
}

// dcallback may run several times, once per reply that carries a peer list, while ncallback runs
// when the lookup is done.
get_peers::get_peers(node& dht_node, node_id const& target, peers_callback dcallback, nodes_callback ncallback,
                     bool noseed)
    : find_data(dht_node, target, std::move(ncallback)), m_data_callback(std::move(dcallback)), m_noseed(noseed)
{}

char const* get_peers::name() const { return "get_peers"; }

void get_peers::got_peers(std::vector<tcp::endpoint> const& peers)
{
    if (m_data_callback) m_data_callback(peers);
}

observer_ptr get_peers::new_observer(udp::endpoint const& ep, node_id const& id)
{
    return m_node.rpc().allocate_observer<get_peers_observer>(shared_from_this(), ep, id);
}

bool get_peers::invoke(observer_ptr o)
{
    // After done() no new question is sent, though replies to earlier ones may still bring peers.
    if (m_data_done) return false;
    entry e;
    e["q"] = "get_peers";
    entry& a = e["a"];
    a["info_hash"] = std::string_view(target().data(), node_id::size());
    if (m_noseed) a["noseed"] = 1;
    if (m_node.observer() != nullptr) m_node.observer()->outgoing_get_peers(target(), target(), o->target_ep());
    m_node.stats_counters().inc_stats_counter(aux::counters::dht_get_peers_out, 1);
    return m_node.rpc().invoke(e, o->target_ep(), o);
}

void get_peers_observer::reply(msg const& m)
{
    auto* const lookup = static_cast<get_peers*>(algorithm());
    bdecode_node const r = m.message.dict_find_dict("r");
    if (!r)
    {
        dht_observer* const log = lookup->get_node().observer();
        if (log != nullptr && log->should_log(dht_logger::traversal))
            log->log(dht_logger::traversal, "[%u] missing response dict", lookup->id());
        // Treats the node as one that did not answer, and leaves before the token or peers are
        // looked for.
        timeout();
        return;
    }

    bdecode_node const values = r.dict_find_list("values");
    if (values)
    {
        std::vector<tcp::endpoint> peers;
        int count = 0;
        // An ordinary list holding a single IPv4 peer also takes this branch and decodes the same
        // way, as one group of 6 bytes. The sender must be on IPv4 because the string is cut into
        // 6-byte groups.
        if (values.list_size() == 1 && values.list_at(0).type() == bdecode_node::string_t && m.addr.address().is_v4())
        {
            // Some nodes pack every peer into one string.
            bdecode_node const packed = values.list_at(0);
            char const* p = packed.string_ptr();
            int left = packed.string_length();
            count = left / 6;
            // Stops when fewer than 6 bytes remain: a string of 20 bytes gives 3 peers and the
            // last 2 bytes are ignored.
            for (; left >= 6; left -= 6, p += 6) peers.push_back(endpoint_from_bytes<tcp::endpoint, address_v4>(p));
        }
        else
        {
            peers = read_peer_list(values);
            // Used for the log line alone. It counts list elements, so it can be larger than the
            // number of peers decoded.
            count = values.list_size();
        }

        dht_observer* const log = lookup->get_node().observer();
        bdecode_node const id = r.dict_find_string("id");
        // The id length is checked because node_id is built from a bare pointer and needs its full
        // number of bytes.
        if (log != nullptr && log->should_log(dht_logger::traversal) && id
            && id.string_length() == int(node_id::size()))
        {
            node_id const nid(id.string_ptr());
            log->log(dht_logger::traversal,
                     "[%u] PEERS invoke-count: %d branch-factor: %d addr: %s id: %s distance: %d p: %d", lookup->id(),
                     lookup->invoke_count(), lookup->branch_factor(), print_endpoint(m.addr).c_str(),
                     to_hex(id.string_value()).c_str(), distance_exp(lookup->target(), nid), count);
        }
        // Called for an empty list too, so the callback has to cope with no peers.
        lookup->got_peers(peers);
    }

    // Runs whether or not there were peers, so that the write token is recorded and the traversal
    // moves on.
    find_data_observer::reply(m);
}

obfuscated_get_peers::obfuscated_get_peers(node& dht_node, node_id const& target, peers_callback dcallback,
                                           nodes_callback ncallback, bool noseed)
    : get_peers(dht_node, target, std::move(dcallback), std::move(ncallback), noseed)
{}

char const* obfuscated_get_peers::name() const { return "get_peers [obfuscated]"; }

observer_ptr obfuscated_get_peers::new_observer(udp::endpoint const& ep, node_id const& id)
{
    // Attaches the observer that ignores peers and tokens, since the nodes are asked about a hash
    // that is not the real one.
    return m_node.rpc().allocate_observer<obfuscated_get_peers_observer>(shared_from_this(), ep, id);
}

bool obfuscated_get_peers::invoke(observer_ptr o)
{
    node_id const& id = o->id();
    // The closer the node, the more of the target it is shown. With a distance_exp of 150 this is
    // 10 and the mask covers 13 bits; the cap at 160 keeps the mask within the id for very close
    // nodes.
    int const shared_prefix = 160 - distance_exp(id, target());
    node_id const mask = generate_prefix_mask(std::min(shared_prefix + 3, 160));
    // Keeps the target's bits under the mask and fills the rest with fresh random bits for each
    // request.
    node_id const obfuscated = merge_under_mask(target(), generate_random_id(), mask);

    entry e;
    e["q"] = "get_peers";
    // Only the altered hash goes on the wire. The observer call below is given the real target as
    // well, for local use.
    e["a"]["info_hash"] = std::string_view(obfuscated.data(), node_id::size());
    if (m_node.observer() != nullptr) m_node.observer()->outgoing_get_peers(target(), obfuscated, o->target_ep());
    m_node.stats_counters().inc_stats_counter(aux::counters::dht_get_peers_out, 1);
    return m_node.rpc().invoke(e, o->target_ep(), o);
}

void obfuscated_get_peers::done()
{
    // The second phase is an ordinary get_peers for the real hash. It takes over both callbacks,
    // so the caller sees results from that lookup rather than from this one.
    auto ta = std::make_shared<get_peers>(m_node, target(), std::move(m_data_callback), std::move(m_nodes_callback),
                                          m_noseed);
    // A moved-from callback is not guaranteed to be empty. Clearing both makes sure that
    // find_data::done() at the end does not report nodes for this phase.
    m_data_callback = nullptr;
    m_nodes_callback = nullptr;
    if (should_log())
        m_node.observer()->log(dht_logger::traversal,
                               "[%u] obfuscated get_peers phase 1 done, spawning get_peers [ %u ]", id(), ta->id());

    int seeds = 0;
    for (observer_ptr const& o : m_results)
    {
        if (seeds >= max_phase_two_seeds) break;
        // A seed must have answered and have a known id, because add_entry() is given that id.
        // Skipped nodes do not count towards the limit.
        if (!(o->flags & observer::flag_alive) || (o->flags & observer::flag_no_id)) continue;
        ta->add_entry(o->id(), o->target_ep(), observer::flag_initial);
        ++seeds;
    }
    // The seeds must be in place before this call: with entries present, find_data::start() leaves
    // the routing table out. If no node qualified, it falls back to the table.
    ta->start();
    // Ends this phase after the new lookup has copied what it needs from m_results.
    find_data::done();
}

void obfuscated_get_peers_observer::reply(msg const& m)
{
    // Peers and tokens in the reply are not read, as they would belong to the altered hash. This
    // phase serves to find nodes close to the target.
    if (!checked_response(m)) return;
    traversal_observer::reply(m);
    done();
}

} // namespace quillon::dht
