// The DHT service of a session: a node per listen socket, the filter every datagram passes before
// it is decoded, the send path and its budget, and the timers.
#include "quillon/kademlia/dht_tracker.hpp"

#include <algorithm>
#include <limits>

#include "quillon/aux/counters.hpp"
#include "quillon/bencode.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/entry.hpp"
#include "quillon/hex.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/kademlia/dht_observer.hpp"
#include "quillon/kademlia/dht_storage.hpp"
#include "quillon/kademlia/item.hpp"
#include "quillon/kademlia/msg.hpp"
#include "quillon/session_status.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::dht {

namespace {

using boost::asio::ip::udp;
using namespace std::chrono_literals;

constexpr time_duration key_refresh_interval = 300s;
constexpr time_duration refresh_interval = 5s;
// Used only for the first wait after a node starts; connection_timeout takes each later delay from
// the node itself.
constexpr time_duration first_connection_timeout = 1s;

// "QZ" and version 2.1.2, in every message we send.
constexpr char version_tag[] = {'Q', 'Z', 0x02, 0x12};

// Datagrams that cannot be a bencoded dictionary are someone else's.
constexpr std::size_t min_message_size = 21;
// Together with the token limit this bounds the decoding work one datagram can cause. A message
// beyond either limit fails to decode, and incoming_packet counts it as dropped.
constexpr int decode_depth_limit = 10;
constexpr int decode_token_limit = 500;

// IPv4 headers plus UDP's; IPv6's.
constexpr int ipv4_overhead = 28;
constexpr int ipv6_overhead = 48;

// First octets of address blocks that are allocated but never routed on the public internet.
constexpr std::uint8_t dark_internet_octets[] = {3, 6, 7, 9, 11, 19, 21, 22, 25, 26, 28, 29, 30, 33, 34, 48, 56};

bool from_dark_internet(address const& a)
{
    // The table holds IPv4 first octets, so an IPv6 address never matches. An IPv4 address
    // starting with 25 does, one starting with 24 does not.
    if (!a.is_v4()) return false;
    std::uint8_t const first = a.to_v4().to_bytes()[0];
    return std::find(std::begin(dark_internet_octets), std::end(dark_internet_octets), first)
           != std::end(dark_internet_octets);
}

// Receive errors that an ICMP message about a query of ours stands for.
bool is_icmp_error(error_code const& ec)
{
    return ec == boost::system::errc::connection_refused || ec == boost::system::errc::connection_reset
           || ec == boost::system::errc::connection_aborted || ec == boost::system::errc::host_unreachable;
}

udp local_family(aux::listen_socket_handle const& s)
{
    return s.get_local_endpoint().address().is_v6() ? udp::v6() : udp::v4();
}

} // namespace

dht_tracker::tracker_node::tracker_node(boost::asio::io_context& ios, aux::listen_socket_handle const& s,
                                        socket_manager* sock, settings_interface const& settings, node_id const& nid,
                                        dht_observer* observer, aux::counters& counters,
                                        get_foreign_node_t get_foreign_node, dht_storage_interface& storage,
                                        clock_function const& now)
    : dht(s, sock, settings, nid, observer, counters, std::move(get_foreign_node), storage, now), connection_timer(ios)
{}

// Members are initialised in the order the class declares them, not in the order written here.
// m_last_tick calls now and m_now moves from it, so m_last_tick has to be declared first. The send
// budget starts with one second's worth of bytes.
dht_tracker::dht_tracker(dht_observer* observer, boost::asio::io_context& ios, send_fn_t send_fn,
                         settings_interface const& settings, aux::counters& counters, dht_storage_interface& storage,
                         dht_state&& state, clock_function now)
    : m_counters(counters),
      m_storage(storage),
      m_state(std::move(state)),
      m_send_fn(std::move(send_fn)),
      m_log(observer),
      m_key_refresh_timer(ios),
      m_refresh_timer(ios),
      m_settings(settings),
      m_send_quota(settings.get_int(settings_pack::dht_upload_rate_limit)),
      m_last_tick(now()),
      m_now(std::move(now)),
      m_ios(ios)
{
    // refresh_timeout reads both settings again on each round, so later changes take effect
    // without a restart.
    m_blocker.set_block_timer(m_settings.get_int(settings_pack::dht_block_timeout));
    m_blocker.set_rate_limit(m_settings.get_int(settings_pack::dht_block_ratelimit));
}

dht_tracker::~dht_tracker() = default;

bool dht_tracker::should_log() const { return m_log != nullptr && m_log->should_log(dht_logger::tracker); }

void dht_tracker::update_storage_node_ids()
{
    // Must run after every change to m_nodes or to a node's id, because the store ranks items by
    // their distance from these ids when it evicts.
    std::vector<node_id> ids;
    ids.reserve(m_nodes.size());
    for (auto const& [s, n] : m_nodes) ids.push_back(n.dht.nid());
    m_storage.update_node_ids(ids);
}

node* dht_tracker::get_node(node_id const&, std::string const& family_name)
{
    // The first node of the family is returned, whatever id was asked for. The pointer leads into
    // m_nodes and dies with that entry, so it must not be kept past delete_socket.
    for (auto& [s, n] : m_nodes)
        if (family_name == n.dht.protocol().family_name) return &n.dht;
    return nullptr;
}

void dht_tracker::arm_connection_timer(aux::listen_socket_handle const& s, tracker_node& n, time_duration d)
{
    // Setting the expiry cancels a wait still pending, whose handler then runs with an error and
    // returns. The new handler holds a shared pointer, so the tracker outlives the wait, and it
    // holds the socket handle rather than the node, which may be gone by then.
    n.connection_timer.expires_after(d);
    n.connection_timer.async_wait(
        [self = shared_from_this(), s](error_code const& e) { self->connection_timeout(s, e); });
}

void dht_tracker::bootstrap_from_saved(tracker_node& n, nodes_callback const& f)
{
    // The node's own family first.
    bool const v6 = n.dht.protocol().protocol == udp::v6();
    std::vector<udp::endpoint> nodes = v6 ? m_state.nodes6 : m_state.nodes;
    auto const& others = v6 ? m_state.nodes : m_state.nodes6;
    nodes.insert(nodes.end(), others.begin(), others.end());
    n.dht.bootstrap(nodes, f);
}

void dht_tracker::start(nodes_callback const& f)
{
    // Must be set before refresh_key, which returns at once while the tracker is not running and
    // would then not arm its timer. The tracker must already be owned by a shared pointer, or
    // shared_from_this throws.
    m_running = true;
    refresh_key({});
    for (auto& [s, n] : m_nodes)
    {
        arm_connection_timer(s, n, first_connection_timeout);
        bootstrap_from_saved(n, f);
    }
    m_refresh_timer.expires_after(refresh_interval);
    m_refresh_timer.async_wait([self = shared_from_this()](error_code const& e) { self->refresh_timeout(e); });
    // Comes last, since bootstrap_from_saved reads the state for each node. From here on
    // new_socket finds no saved ids, so sockets that should get theirs back have to be added
    // before start.
    m_state.clear();
}

void dht_tracker::stop()
{
    // Cancelling cannot recall a handler already queued with success, so each timer handler checks
    // this flag and returns without arming its timer again. The nodes themselves stay in m_nodes.
    m_running = false;
    m_key_refresh_timer.cancel();
    for (auto& [s, n] : m_nodes) n.connection_timer.cancel();
    m_refresh_timer.cancel();
}

void dht_tracker::new_socket(aux::listen_socket_handle const& s)
{
    address const local = s.get_local_endpoint().address();
    node_id nid;
    auto const saved =
        std::find_if(m_state.nids.begin(), m_state.nids.end(), [&](auto const& entry) { return entry.first == local; });
    if (saved != m_state.nids.end()) nid = saved->second;

    // A socket already present keeps its node, and added is false, so it is not bootstrapped again
    // below. A saved id is matched by local address; without a match the node is given a
    // default-constructed one.
    auto const [it, added] = m_nodes.try_emplace(
        s, m_ios, s, this, m_settings, nid, m_log, m_counters,
        [this](node_id const& id, std::string const& family) { return get_node(id, family); }, m_storage, m_now);
    update_storage_node_ids();

    if (m_log != nullptr && should_log())
        m_log->log(dht_logger::tracker, "starting %s DHT tracker with node id: %s", print_address(local).c_str(),
                   to_hex({it->second.dht.nid().data(), node_id::size()}).c_str());

    // Before start nothing is begun here, since start does it for all nodes with the saved
    // endpoints. A node added later bootstraps from an empty list.
    if (m_running && added)
    {
        arm_connection_timer(s, it->second, first_connection_timeout);
        it->second.dht.bootstrap({}, nullptr);
    }
}

void dht_tracker::delete_socket(aux::listen_socket_handle const& s)
{
    if (should_log() && s)
        m_log->log(dht_logger::tracker, "removing DHT node on %s",
                   print_address(s.get_local_endpoint().address()).c_str());
    // Destroying the entry destroys its timer, which cancels the wait. A handler already queued
    // finds no entry in connection_timeout and stops.
    m_nodes.erase(s);
    update_storage_node_ids();
}

void dht_tracker::update_node_id(aux::listen_socket_handle const& s)
{
    auto const it = m_nodes.find(s);
    if (it != m_nodes.end()) it->second.dht.update_node_id();
    update_storage_node_ids();
}

void dht_tracker::add_node(udp::endpoint const& ep)
{
    for (auto& [s, n] : m_nodes) n.dht.add_node(ep);
}

void dht_tracker::add_router_node(udp::endpoint const& ep)
{
    for (auto& [s, n] : m_nodes) n.dht.add_router_node(ep);
}

void dht_tracker::get_peers(sha1_hash const& info_hash, peers_callback f)
{
    // Each node is handed the same f, so the caller may be called back by several nodes and has to
    // merge their answers itself.
    for (auto& [s, n] : m_nodes) n.dht.get_peers(info_hash, f, nullptr, {});
}

void dht_tracker::announce(sha1_hash const& info_hash, int listen_port, announce_flags_t flags, peers_callback f)
{
    for (auto& [s, n] : m_nodes) n.dht.announce(info_hash, listen_port, flags, f);
}

void dht_tracker::sample_infohashes(udp::endpoint const& ep, sha1_hash const& target, sample_infohashes_callback f)
{
    // By the node's own family: its socket's external address reads 0.0.0.0 until a vote, which
    // would leave an IPv6 node unasked.
    for (auto& [s, n] : m_nodes)
    {
        if (ep.protocol() != n.dht.protocol().protocol) continue;
        // Moving f out is possible only because the loop returns right after. If no node is of
        // ep's family, nothing is asked and f is not called.
        n.dht.sample_infohashes(ep, target, std::move(f));
        return;
    }
}

namespace {

struct get_immutable_item_ctx
{
    explicit get_immutable_item_ctx(int traversals) : active_traversals(traversals) {}
    int active_traversals;
    bool item_posted = false;
};

struct get_mutable_item_ctx
{
    explicit get_mutable_item_ctx(int traversals) : active_traversals(traversals) {}
    int active_traversals;
    item best;
};

struct put_item_ctx
{
    explicit put_item_ctx(int traversals) : active_traversals(traversals) {}
    int active_traversals;
    int response_count = 0;
};

} // namespace

void dht_tracker::get_immutable_item(sha1_hash const& target, immutable_item_callback f)
{
    auto const ctx = std::make_shared<get_immutable_item_ctx>(int(m_nodes.size()));
    for (auto& [s, n] : m_nodes)
        n.dht.get_item(target, [ctx, f](item const& i) {
            --ctx->active_traversals;
            if (ctx->item_posted) return;
            // The first non-empty item wins. If all come back empty, the last node to finish
            // passes its empty item on: with two nodes, the first empty answer brings the count to
            // 1 and is held back, the second brings it to 0 and is posted. With no nodes, f is not
            // called.
            if (!i.empty() || ctx->active_traversals == 0)
            {
                ctx->item_posted = true;
                f(i);
            }
        });
}

void dht_tracker::get_mutable_item(public_key const& key, mutable_item_callback f, std::string salt)
{
    auto const ctx = std::make_shared<get_mutable_item_ctx>(int(m_nodes.size()));
    for (auto& [s, n] : m_nodes)
        n.dht.get_item(key, salt, [ctx, f](item const& i, bool authoritative) {
            if (authoritative) --ctx->active_traversals;
            bool const final = authoritative && ctx->active_traversals == 0;
            // An item is passed on when it is the first non-empty one or has a higher sequence
            // number: 4, then 3, then 6 gives calls for 4 and 6. A final answer goes through even
            // if it is not newer, so the caller learns that the lookup is over.
            if ((ctx->best.empty() && !i.empty()) || i.seq() > ctx->best.seq())
            {
                ctx->best = i;
                f(i, final);
            }
            else if (final)
            {
                f(i, final);
            }
        });
}

void dht_tracker::put_immutable_item(entry const& data, put_immutable_callback f)
{
    std::string flat;
    bencode(flat, data);
    // The target comes from the encoded bytes, so it is worked out once here and is the same for
    // all nodes.
    sha1_hash const target = item_target_id(flat);
    auto const ctx = std::make_shared<put_item_ctx>(int(m_nodes.size()));
    for (auto& [s, n] : m_nodes)
        n.dht.put_item(target, data, [ctx, f](int stored) {
            ctx->response_count += stored;
            // f waits for the last node and gets the sum: 8 stored through one node and 5 through
            // another give 13.
            if (--ctx->active_traversals == 0) f(ctx->response_count);
        });
}

void dht_tracker::put_mutable_item(public_key const& key, put_data_callback data_cb, put_mutable_callback f,
                                   std::string salt)
{
    auto const ctx = std::make_shared<put_item_ctx>(int(m_nodes.size()));
    for (auto& [s, n] : m_nodes)
        n.dht.put_item(
            key, salt,
            [ctx, f](item const& i, int stored) {
                ctx->response_count += stored;
                // The item comes from the node that finishes last, while the count covers all
                // nodes.
                if (--ctx->active_traversals == 0) f(i, ctx->response_count);
            },
            data_cb);
}

std::vector<std::pair<node_id, udp::endpoint>> dht_tracker::live_nodes(node_id const& nid)
{
    std::vector<std::pair<node_id, udp::endpoint>> ret;
    for (auto& [s, n] : m_nodes)
    {
        if (n.dht.nid() != nid) continue;
        n.dht.table().for_each_node([&](node_entry const& e) { ret.emplace_back(e.id, e.endpoint); }, nullptr);
        break;
    }
    return ret;
}

dht_state dht_tracker::state() const
{
    dht_state ret;
    for (auto const& [s, n] : m_nodes)
    {
        // A handle that tests false has no address to file the id under, so only the id is left
        // out; the node's routing table is still saved.
        if (s) ret.nids.emplace_back(s.get_local_endpoint().address(), n.dht.nid());
        auto const add = [&](node_entry const& e) {
            (e.endpoint.address().is_v6() ? ret.nodes6 : ret.nodes).push_back(e.endpoint);
        };
        n.dht.table().for_each_node(add, add);
    }
    return ret;
}

std::vector<dht_node_status> dht_tracker::dht_status()
{
    std::vector<dht_node_status> ret;
    for (auto& [s, n] : m_nodes) ret.push_back(n.dht.status());
    return ret;
}

void dht_tracker::fill_session_status(session_status& s)
{
    s.dht_torrents += int(m_storage.num_torrents());
    s.dht_nodes = 0;
    s.dht_node_cache = 0;
    s.dht_global_nodes = 0;
    s.dht_total_allocations = 0;
    s.active_requests.clear();
    for (auto& [sock, n] : m_nodes) n.dht.status(s);
}

void dht_tracker::update_stats_counters(aux::counters& c) const
{
    dht_storage_counters const dc = m_storage.counters();
    c.set_value(aux::counters::dht_torrents, dc.torrents);
    c.set_value(aux::counters::dht_peers, dc.peers);
    c.set_value(aux::counters::dht_immutable_data, dc.immutable_data);
    c.set_value(aux::counters::dht_mutable_data, dc.mutable_data);

    // The gauges are zeroed and then summed over the nodes: 40 and 25 live nodes give 65. Without
    // the reset each call would add to the previous total.
    c.set_value(aux::counters::dht_nodes, 0);
    c.set_value(aux::counters::dht_node_cache, 0);
    c.set_value(aux::counters::dht_allocated_observers, 0);
    for (auto const& [s, n] : m_nodes)
    {
        auto const [observers, live, replacements] = n.dht.size();
        c.inc_stats_counter(aux::counters::dht_nodes, live);
        c.inc_stats_counter(aux::counters::dht_node_cache, replacements);
        c.inc_stats_counter(aux::counters::dht_allocated_observers, observers);
    }
}

void dht_tracker::refresh_key(error_code const& e)
{
    // e is set when the wait was cancelled. start passes an empty code to run the first round at
    // once.
    if (e || !m_running) return;
    m_key_refresh_timer.expires_after(key_refresh_interval);
    m_key_refresh_timer.async_wait([self = shared_from_this()](error_code const& ec) { self->refresh_key(ec); });
    for (auto& [s, n] : m_nodes) n.dht.new_write_key();
    if (m_log != nullptr) m_log->log(dht_logger::tracker, "*** new write key*** %d nodes", int(m_nodes.size()));
}

void dht_tracker::refresh_timeout(error_code const& e)
{
    if (e || !m_running) return;
    for (auto& [s, n] : m_nodes) n.dht.tick();
    m_blocker.set_block_timer(m_settings.get_int(settings_pack::dht_block_timeout));
    m_blocker.set_rate_limit(m_settings.get_int(settings_pack::dht_block_ratelimit));
    m_refresh_timer.expires_after(refresh_interval);
    m_refresh_timer.async_wait([self = shared_from_this()](error_code const& ec) { self->refresh_timeout(ec); });
}

void dht_tracker::connection_timeout(aux::listen_socket_handle const& s, error_code const& e)
{
    if (e || !m_running) return;
    auto const it = m_nodes.find(s);
    if (it == m_nodes.end()) return;
    time_duration const d = it->second.dht.connection_timeout();
    arm_connection_timer(s, it->second, d);
}

bool dht_tracker::incoming_packet(aux::listen_socket_handle const& s, udp::endpoint const& ep,
                                  std::span<char const> buf)
{
    // The size test must come first, as front and back may not be called on an empty span.
    // Datagrams refused here are not counted at all.
    if (buf.size() < min_message_size || buf.front() != 'd' || buf.back() != 'e') return false;

    m_counters.inc_stats_counter(aux::counters::dht_bytes_in, std::int64_t(buf.size()));
    m_counters.inc_stats_counter(aux::counters::recv_ip_overhead_bytes,
                                 ep.address().is_v6() ? ipv6_overhead : ipv4_overhead);
    m_counters.inc_stats_counter(aux::counters::dht_messages_in, 1);

    // Returns true because the datagram was taken as a DHT message, though discarded; a failed
    // decoding below counts as dropped too but returns false.
    auto const drop = [this] {
        m_counters.inc_stats_counter(aux::counters::dht_messages_in_dropped, 1);
        return true;
    };

    if (m_settings.get_bool(settings_pack::dht_ignore_dark_internet) && from_dark_internet(ep.address())) return drop();

    if (m_settings.get_bool(settings_pack::apply_filter_to_dht) && m_log != nullptr)
    {
        quillon::ip_filter const* f = m_log->ip_filter();
        if (f != nullptr && f->access(ep.address()) == ip_filter::blocked) return drop();
    }

    // Runs before decoding, so a blocked sender costs no parsing, and after the other filters, so
    // addresses they reject do not reach the blocker.
    if (!m_blocker.incoming(ep.address(), m_now(), m_log)) return drop();

    error_code err;
    int pos = 0;
    int const ret =
        bdecode(buf.data(), buf.data() + buf.size(), m_msg, err, &pos, decode_depth_limit, decode_token_limit);
    if (ret != 0 || m_msg.type() != bdecode_node::dict_t)
    {
        m_counters.inc_stats_counter(aux::counters::dht_messages_in_dropped, 1);
        if (m_log != nullptr) m_log->log_packet(dht_logger::incoming_message, buf, ep);
        return false;
    }

    if (m_log != nullptr) m_log->log_packet(dht_logger::incoming_message, buf, ep);
    msg const m(m_msg, ep);
    // Every node gets the message along with s, the socket it arrived on, and not with its own
    // sock.
    for (auto& [sock, n] : m_nodes) n.dht.incoming(s, m);
    return true;
}

void dht_tracker::incoming_error(error_code const& ec, udp::endpoint const& ep)
{
    if (!is_icmp_error(ec)) return;
    for (auto& [s, n] : m_nodes) n.dht.unreachable(ep);
}

bool dht_tracker::has_quota()
{
    time_point const now = m_now();
    time_duration const elapsed = now - m_last_tick;
    // Moved forward on each call, even one that returns false, so elapsed covers only the time
    // since the last call and no interval is credited twice.
    m_last_tick = now;

    int const rate = m_settings.get_int(settings_pack::dht_upload_rate_limit);
    // A rate below 1 stops sending and empties the bucket. It also keeps the division by rate
    // below from dividing by zero.
    if (rate < 1)
    {
        m_send_quota = 0;
        return false;
    }
    constexpr std::int64_t int_max = std::numeric_limits<std::int32_t>::max();
    // The bucket holds at most three seconds of traffic, worked out in 64 bits because three times
    // the rate may not fit an int.
    std::int64_t const cap = std::min<std::int64_t>(std::int64_t(rate) * 3, int_max);

    // A long pause, or one whose tokens would overflow the count, fills the bucket.
    if (elapsed < 3s && elapsed < std::chrono::nanoseconds(int_max / rate * 1000))
    {
        // Bytes earned since the last call: at 8000 a second, half a second adds 8000 * 500000 /
        // 1000000 = 4000, under a cap of 24000.
        std::int64_t const add =
            std::int64_t(rate) * std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() / 1000000;
        if (cap - m_send_quota >= add)
        {
            m_send_quota += int(add);
            // The quota can be below zero, since send_packet subtracts without checking; this then
            // stays false until enough has been earned back.
            return m_send_quota > 0;
        }
    }
    m_send_quota = int(cap);
    return true;
}

bool dht_tracker::send_packet(aux::listen_socket_handle const& s, entry& e, udp::endpoint const& addr)
{
    e["v"] = std::string_view(version_tag, sizeof(version_tag));
    m_send_buf.clear();
    bencode(m_send_buf, e);
    // Charged before sending, so a message that fails to go out costs budget too.
    m_send_quota -= int(m_send_buf.size());

    error_code ec;
    aux::listen_socket_handle const* through = &s;
    // When the destination is of the other family, the datagram goes out through the first socket
    // whose family matches. With none, the send fails with address_family_not_supported and counts
    // as dropped.
    if (local_family(s) != addr.protocol())
    {
        through = nullptr;
        for (auto const& [sock, n] : m_nodes)
        {
            if (local_family(sock) != addr.protocol()) continue;
            through = &sock;
            break;
        }
    }
    if (through == nullptr)
        ec = boost::asio::error::address_family_not_supported;
    else
        m_send_fn(*through, addr, m_send_buf, ec, {});

    if (m_log != nullptr) m_log->log_packet(dht_logger::outgoing_message, m_send_buf, addr);
    if (ec)
    {
        m_counters.inc_stats_counter(aux::counters::dht_messages_out_dropped, 1);
        return false;
    }
    m_counters.inc_stats_counter(aux::counters::dht_bytes_out, std::int64_t(m_send_buf.size()));
    m_counters.inc_stats_counter(aux::counters::sent_ip_overhead_bytes,
                                 addr.address().is_v6() ? ipv6_overhead : ipv4_overhead);
    m_counters.inc_stats_counter(aux::counters::dht_messages_out, 1);
    return true;
}

} // namespace quillon::dht
