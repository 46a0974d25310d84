// A DHT node's own initiative: its id, the nodes it learns and refreshes, announces, item gets
// and puts, samples, and what it reports.
#include "quillon/kademlia/node.hpp"

#include <string>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/aux/secret_id.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/entry.hpp"
#include "quillon/hex.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/kademlia/bootstrap.hpp"
#include "quillon/kademlia/dht_observer.hpp"
#include "quillon/kademlia/dht_storage.hpp"
#include "quillon/kademlia/get_item.hpp"
#include "quillon/kademlia/get_peers.hpp"
#include "quillon/kademlia/msg.hpp"
#include "quillon/kademlia/node_observers.hpp"
#include "quillon/kademlia/put_data.hpp"
#include "quillon/kademlia/sample_infohashes.hpp"
#include "quillon/session_status.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::dht {

namespace {

using boost::asio::ip::udp;
using namespace std::chrono_literals;

constexpr int node_bucket_size = 8;
// Measured from the last bootstrap, whether bootstrap() or tick() started it.
constexpr time_duration self_refresh_interval = 600s;
// Below this depth the table is still thin enough for a whole bootstrap to pay.
constexpr int self_refresh_max_depth = 4;
constexpr time_duration storage_tick_interval = 120s;

// protocol_of() picks by position, IPv4 first and IPv6 second. Nodes keep a pointer into this
// array, which works because it lives as long as the program.
protocol_descriptor const protocols[] = {{udp::v4(), "n4", "nodes"}, {udp::v6(), "n6", "nodes6"}};

protocol_descriptor const& protocol_of(aux::listen_socket_handle const& sock)
{
    return sock.get_local_endpoint().address().is_v6() ? protocols[1] : protocols[0];
}

// Picks the starting id. With no external address known, a given nid is kept and an all-zero one
// is replaced by a random id. With one known, nid survives only if it matches that address under
// verify_id(); otherwise a new id is derived from the address.
node_id initial_id(aux::listen_socket_handle const& sock, node_id const& nid)
{
    address const external = sock.get_external_address();
    if (external.is_unspecified()) return nid.is_all_zeros() ? generate_random_id() : nid;
    if (!nid.is_all_zeros() && verify_id(nid, external)) return nid;
    return generate_id(external);
}

} // namespace

// Members are initialised in the order the class declares them, so m_id has to be declared before
// m_table and m_rpc, which take it, and m_now before m_last_tracker_tick, which calls it. The
// clock is copied into the table and the rpc manager before the last use moves it away.
node::node(aux::listen_socket_handle const& sock, socket_manager* sock_man, settings_interface const& settings,
           node_id const& nid, dht_observer* observer, aux::counters& counters, get_foreign_node_t get_foreign_node,
           dht_storage_interface& storage, clock_function now)
    : m_settings(settings),
      m_id(initial_id(sock, nid)),
      m_table(m_id, protocol_of(sock).protocol, node_bucket_size, settings, observer, now),
      m_rpc(m_id, settings, m_table, sock, sock_man, observer, now),
      m_sock(sock),
      m_sock_man(sock_man),
      m_get_foreign_node(std::move(get_foreign_node)),
      m_observer(observer),
      m_protocol(&protocol_of(sock)),
      m_now(std::move(now)),
      m_last_tracker_tick(m_now()),
      m_counters(counters),
      m_storage(storage)
{
    // Both secrets are filled, not just the current one: verify_token() also accepts tokens made
    // with m_secret[1], which must be unpredictable even before the first rotation.
    for (auto& secret : m_secret) aux::crypto_random_bytes(secret);
}

node::~node() = default;

bool node::should_log() const { return m_observer != nullptr && m_observer->should_log(dht_logger::node); }

int node::search_branching() const { return m_settings.get_int(settings_pack::dht_search_branching); }

// The set holds plain pointers and owns nothing. Both status() methods follow them, so an
// algorithm has to be removed before it is destroyed.
void node::add_traversal_algorithm(traversal_algorithm* a) { m_running_requests.insert(a); }

void node::remove_traversal_algorithm(traversal_algorithm* a) { m_running_requests.erase(a); }

void node::unreachable(udp::endpoint const& ep) { m_rpc.unreachable(ep); }

// Does not put the endpoint in the table; it only sends it a query. Endpoints of the other address
// family are ignored, and the IP filter counts only if the setting is on and an observer supplies
// one.
void node::add_node(udp::endpoint const& ep)
{
    if (ep.protocol() != m_protocol->protocol) return;
    if (m_settings.get_bool(settings_pack::apply_filter_to_dht) && m_observer != nullptr)
    {
        quillon::ip_filter const* f = m_observer->ip_filter();
        if (f != nullptr && f->access(ep.address()) == ip_filter::blocked) return;
    }
    // The id is still unknown, so an empty one stands in for it.
    send_single_request(ep, int(m_table.buckets().size()), node_id());
}

void node::add_router_node(udp::endpoint const& router)
{
    if (should_log()) m_observer->log(dht_logger::node, "adding router node: %s", print_endpoint(router).c_str());
    m_table.add_router_node(router);
}

// Sends one query outside any lookup. The traversal_algorithm is never started; it gives the
// observer an owner, and ping_observer::reply() handles the answer.
void node::send_single_request(udp::endpoint const& ep, int bucket, node_id const& id)
{
    // The first bucket + 1 bits of our own id, then secret random bits: a target inside the bucket.
    node_id const mask = generate_prefix_mask(std::min(bucket + 1, 160));
    // For bucket 3 the mask covers four bits: those come from m_id and the other 156 from the
    // secret id.
    node_id const target = merge_under_mask(m_id, generate_secret_id(), mask);

    auto const algorithm = std::make_shared<traversal_algorithm>(*this, target);
    auto const o = m_rpc.allocate_observer<ping_observer>(algorithm, ep, id);
    if (!o) return;

    entry e;
    e["y"] = "q";
    // A full bucket needs no more candidates, so a ping is enough to see whether the node is
    // alive. Otherwise get_peers is sent, because its reply also brings nodes, which
    // ping_observer::reply() passes to the table.
    if (m_table.is_full(bucket))
    {
        e["q"] = "ping";
        m_counters.inc_stats_counter(aux::counters::dht_ping_out, 1);
    }
    else
    {
        e["q"] = "get_peers";
        e["a"]["info_hash"] = std::string_view(target.data(), node_id::size());
        m_counters.inc_stats_counter(aux::counters::dht_get_peers_out, 1);
    }
    o->flags |= observer::flag_queried;
    m_rpc.invoke(e, ep, o);
}

void ping_observer::reply(msg const& m)
{
    // Set before the reply is examined, so one without an "r" dictionary finishes the observer
    // too.
    flags |= flag_done;
    node& n = algorithm()->get_node();
    bdecode_node const r = m.message.dict_find_dict("r");
    if (!r)
    {
        if (n.observer() != nullptr && n.observer()->should_log(dht_logger::node))
            n.observer()->log(dht_logger::node, "[%p] missing response dict", static_cast<void*>(algorithm()));
        return;
    }
    // The list is read under the key and address family of this node's own protocol. Nodes in it
    // are only hearsay, so they go to heard_about() rather than being recorded as seen.
    traverse_nodes_list(n.protocol().nodes_key, n.protocol().protocol, r,
                        [&](node_endpoint const& e) { n.table().heard_about(e.id, e.ep); });
}

// Looks up an id derived from our own, starting from the given endpoints, and hands the nodes
// found to f.
void node::bootstrap(std::vector<udp::endpoint> const& nodes, nodes_callback f)
{
    node_id target = m_id;
    aux::make_id_secret(target);
    auto const r = std::make_shared<dht::bootstrap>(*this, target, std::move(f));
    // Restarts the interval, so tick() does not launch a second bootstrap right behind this one.
    m_last_self_refresh = m_now();

    int count = 0;
    for (udp::endpoint const& ep : nodes)
    {
        if (r->is_blocked(ep)) continue;
        // Only the endpoint is known at this point, hence the empty id.
        r->add_entry(node_id(), ep, observer::flag_initial);
        ++count;
    }
    if (m_observer != nullptr) m_observer->log(dht_logger::node, "bootstrapping with %d nodes", count);
    r->start();
}

// Does at most one piece of upkeep per call: a new bootstrap while the table is shallow and the
// interval has passed, or else a single query to the node the table wants refreshed.
void node::tick()
{
    time_point const now = m_now();
    if (m_last_self_refresh + self_refresh_interval < now && m_table.depth() < self_refresh_max_depth)
    {
        node_id target = m_id;
        aux::make_id_secret(target);
        auto const r = std::make_shared<dht::bootstrap>(*this, target, [](nodes_with_tokens const&) {});
        r->start();
        // Without this, the next call would find the interval still expired and start another
        // bootstrap.
        m_last_self_refresh = now;
        return;
    }

    auto const n = m_table.next_refresh();
    if (!n || n->id == m_id) return;
    // Turns distance into a bucket index, the number of leading bits shared with our id. If the
    // first two bits agree and the third differs, distance_exp() is 157 and the bucket is 2.
    send_single_request(n->endpoint, 159 - distance_exp(m_id, n->id), n->id);
}

// Runs the rpc manager's timeouts and returns the delay it asks for. The storage tick rides along
// but runs at most once per storage_tick_interval, however often this is called.
time_duration node::connection_timeout()
{
    time_duration const d = m_rpc.tick();
    time_point const now = m_now();
    if (now - m_last_tracker_tick >= storage_tick_interval)
    {
        m_last_tracker_tick = now;
        m_storage.tick();
    }
    return d;
}

// Works in two stages: a get_peers lookup collects the nodes near info_hash with their write
// tokens, then announce_to() sends announce_peer to them. Peers met on the way go to f.
void node::announce(sha1_hash const& info_hash, int listen_port, announce_flags_t flags, peers_callback f)
{
    if (should_log())
        m_observer->log(dht_logger::node, "announcing [ ih: %s p: %d ]", to_hex({info_hash.data(), 20}).c_str(),
                        listen_port);
    // Port 0 means the caller named none, so the observer is asked for the one belonging to this
    // socket, which may differ for SSL torrents.
    if (listen_port == 0 && m_observer != nullptr)
        listen_port = m_observer->get_listen_port(bool(flags & announce::ssl_torrent), m_sock);

    // The lambda runs after this method has returned, so it copies its arguments. It also holds
    // this, so the node must outlive the lookup.
    get_peers(
        info_hash, std::move(f),
        [this, listen_port, info_hash, flags](nodes_with_tokens const& nodes) {
            announce_to(info_hash, listen_port, flags, nodes);
        },
        flags);
}

void node::announce_to(sha1_hash const& info_hash, int listen_port, announce_flags_t flags,
                       nodes_with_tokens const& nodes)
{
    if (should_log())
        m_observer->log(dht_logger::node, "sending announce_peer [ ih: %s  p: %d nodes: %d ]",
                        to_hex({info_hash.data(), 20}).c_str(), listen_port, int(nodes.size()));

    // Never started: it only serves as the owner of the observers made below.
    auto const algorithm = std::make_shared<traversal_algorithm>(*this, node_id());
    for (auto const& [n, token] : nodes)
    {
        if (should_log())
            m_observer->log(dht_logger::node, "announce-distance: %d", 160 - distance_exp(info_hash, n.id));
        auto const o = m_rpc.allocate_observer<announce_observer>(algorithm, n.endpoint, n.id);
        // A failed allocation ends the loop, so the nodes after this one get no announce.
        if (!o) return;

        entry e;
        e["y"] = "q";
        e["q"] = "announce_peer";
        entry& a = e["a"];
        a["info_hash"] = std::string_view(info_hash.data(), sha1_hash::size());
        a["port"] = listen_port;
        // Each node accepts only a token it issued itself, so the token must stay paired with the
        // node it came from.
        a["token"] = token;
        a["seed"] = (flags & announce::seed) ? 1 : 0;
        // The port is still sent along; a receiver that honours implied_port uses the packet's
        // source port instead.
        if (flags & announce::implied_port) a["implied_port"] = 1;
        m_counters.inc_stats_counter(aux::counters::dht_announce_peer_out, 1);
        o->flags |= observer::flag_queried;
        m_rpc.invoke(e, n.endpoint, o);
    }
}

void node::get_peers(sha1_hash const& info_hash, peers_callback dcallback, nodes_callback ncallback,
                     announce_flags_t flags)
{
    // A seed has no use for other seeds, so announcing as one also asks nodes to leave seeds out
    // of their answers.
    bool const noseed = bool(flags & announce::seed);
    std::shared_ptr<dht::get_peers> ta;
    // Both kinds share a base type and take the same arguments, so the setting changes how the
    // lookup is done but not what the callbacks receive.
    if (m_settings.get_bool(settings_pack::dht_privacy_lookups))
        ta = std::make_shared<obfuscated_get_peers>(*this, info_hash, std::move(dcallback), std::move(ncallback),
                                                    noseed);
    else
        ta = std::make_shared<dht::get_peers>(*this, info_hash, std::move(dcallback), std::move(ncallback), noseed);
    ta->start();
}

// The lookup reports an item with a flag, but the flag is dropped because this callback takes only
// the item.
void node::get_item(sha1_hash const& target, immutable_item_callback f)
{
    if (should_log())
        m_observer->log(dht_logger::node, "starting get for [ hash: %s ]", to_hex({target.data(), 20}).c_str());
    auto const ta = std::make_shared<dht::get_item>(
        *this, target, [f = std::move(f)](item const& i, bool) { f(i); }, nullptr);
    ta->start();
}

void node::get_item(public_key const& pk, std::string const& salt, mutable_item_callback f)
{
    if (should_log()) m_observer->log(dht_logger::node, "starting get for [ key: %s ]", to_hex(pk).c_str());
    auto const ta = std::make_shared<dht::get_item>(*this, pk, salt, std::move(f), nullptr);
    ta->start();
}

namespace {

// A put stores on the nodes its get found, once the get has reported them.
nodes_callback put_on_found_nodes(std::shared_ptr<put_data> const& put)
{
    // Capturing the shared pointer keeps the put alive while the get runs. The targets must be set
    // before start(), which needs them.
    return [put](nodes_with_tokens const& nodes) {
        put->set_targets(nodes);
        put->start();
    };
}

} // namespace

// The value is complete from the outset, so it is set before the get starts. That get has no item
// callback: it runs only to find the nodes and tokens the put needs.
void node::put_item(sha1_hash const& target, entry const& data, put_immutable_callback f)
{
    if (should_log())
        m_observer->log(dht_logger::node, "starting put for [ hash: %s ]", to_hex({target.data(), 20}).c_str());
    item i;
    i.assign(data);
    auto const put = std::make_shared<put_data>(*this, [f = std::move(f)](item const&, int num) { f(num); });
    put->set_data(i);
    auto const ta = std::make_shared<dht::get_item>(*this, target, nullptr, put_on_found_nodes(put));
    ta->start();
}

// Reads before writing: data_cb receives a copy of the item found, can change it, and the result
// is what the put stores.
void node::put_item(public_key const& pk, std::string const& salt, put_mutable_callback f, put_data_callback data_cb)
{
    if (should_log()) m_observer->log(dht_logger::node, "starting put for [ key: %s ]", to_hex(pk).c_str());
    auto const put = std::make_shared<put_data>(*this, std::move(f));
    // The get reports its last word before its nodes, so the new value is in place in time.
    auto const ta = std::make_shared<dht::get_item>(
        *this, pk, salt,
        [put, data_cb = std::move(data_cb)](item const& found, bool authoritative) {
            // Earlier reports may be superseded, so data_cb is held back until the authoritative
            // one.
            if (!authoritative) return;
            item value = found;
            data_cb(value);
            put->set_data(value);
        },
        put_on_found_nodes(put));
    ta->start();
}

// Queries the single node at ep. The wanted target travels only in the message; the algorithm
// itself gets an empty id.
void node::sample_infohashes(udp::endpoint const& ep, sha1_hash const& target, sample_infohashes_callback f)
{
    if (should_log())
        m_observer->log(dht_logger::node, "starting sample_infohashes for [ node: %s, target: %s ]",
                        print_endpoint(ep).c_str(), to_hex({target.data(), 20}).c_str());
    auto const ta = std::make_shared<dht::sample_infohashes>(*this, node_id(), std::move(f));
    auto const o = m_rpc.allocate_observer<sample_infohashes_observer>(ta, ep, node_id());
    if (!o) return;

    entry e;
    e["q"] = "sample_infohashes";
    e["a"]["target"] = std::string_view(target.data(), sha1_hash::size());
    m_counters.inc_stats_counter(aux::counters::dht_sample_infohashes_out, 1);
    o->flags |= observer::flag_queried;
    m_rpc.invoke(e, ep, o);
}

void node::update_node_id()
{
    if (m_observer == nullptr || !m_sock) return;
    address const external = m_sock.get_external_address();
    // An id that still fits the external address is kept, since a new one would change our place
    // in the DHT for nothing.
    if (verify_id(m_id, external)) return;
    if (should_log()) m_observer->log(dht_logger::node, "updating node ID (because external IP address changed)");
    // The table and the rpc manager were given the id when they were built, so all three have to
    // change together.
    m_id = generate_id(external);
    m_table.update_node_id(m_id);
    m_rpc.update_node_id(m_id);
}

// Adds to s instead of overwriting it, so the totals of several nodes can be gathered in one
// session_status.
void node::status(session_status& s)
{
    m_table.status(s);
    s.dht_total_allocations += m_rpc.num_allocated_observers();
    for (traversal_algorithm const* r : m_running_requests)
    {
        s.active_requests.emplace_back();
        r->status(s.active_requests.back());
    }
}

dht_node_status node::status()
{
    dht_node_status ret;
    ret.our_id = m_id;
    if (m_sock)
    {
        auto const local = m_sock.get_local_endpoint();
        ret.local_endpoint = udp::endpoint(local.address(), local.port());
    }
    m_table.status(ret.table);
    for (traversal_algorithm const* r : m_running_requests)
    {
        ret.requests.emplace_back();
        r->status(ret.requests.back());
    }
    return ret;
}

// Returns allocated observers, live nodes and replacements, in that order; the table's confirmed
// count is left out.
std::tuple<int, int, int> node::size() const
{
    auto const [live, replacements, confirmed] = m_table.size();
    (void)confirmed;
    return {m_rpc.num_allocated_observers(), live, replacements};
}

} // namespace quillon::dht
