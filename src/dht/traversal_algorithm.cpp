// The iterative lookup every DHT operation runs: candidates sorted by distance to the target,
// requests kept in flight up to the branch factor, a short timeout widening it by one.
#include "quillon/kademlia/traversal_algorithm.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "quillon/aux/big_endian.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/hex.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/kademlia/dht_observer.hpp"
#include "quillon/kademlia/msg.hpp"
#include "quillon/kademlia/node.hpp"
#include "quillon/kademlia/observer.hpp"
#include "quillon/kademlia/traversal_observer.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::dht {

namespace {

using boost::asio::ip::udp;

std::string id_hex(node_id const& id) { return to_hex({id.data(), node_id::size()}); }

} // namespace

// The lookup number drawn here is the "[%u]" in the log lines of this lookup and of its requests.
traversal_algorithm::traversal_algorithm(node& dht_node, node_id const& target)
    : m_node(dht_node), m_target(target), m_id(dht_node.next_lookup_number())
{
    if (should_log())
        m_node.observer()->log(dht_logger::traversal, "[%u] NEW target: %s k: %d", m_id, id_hex(target).c_str(),
                               m_node.table().bucket_size());
}

// The node is handed a bare pointer in register_lookup, so it has to forget it before the object
// goes away.
traversal_algorithm::~traversal_algorithm() { m_node.remove_traversal_algorithm(this); }

// True also guarantees that the node has an observer, which is why callers use m_node.observer()
// without a check of their own.
bool traversal_algorithm::should_log() const
{
    return m_node.observer() != nullptr && m_node.observer()->should_log(dht_logger::traversal);
}

char const* traversal_algorithm::name() const { return "traversal_algorithm"; }

// Needs a lookup already owned by a shared_ptr, as shared_from_this requires; it cannot be called
// from a constructor.
observer_ptr traversal_algorithm::new_observer(udp::endpoint const& ep, node_id const& id)
{
    return m_node.rpc().allocate_observer<null_observer>(shared_from_this(), ep, id);
}

// The base class sends nothing, and false makes add_requests mark the candidate as failed.
bool traversal_algorithm::invoke(observer_ptr) { return false; }

// Only the first m_sorted_results entries are ordered by distance to the target; those added
// without an id follow in the order they came. The binary search must therefore stop at that
// boundary.
std::vector<observer_ptr>::iterator traversal_algorithm::sorted_position(node_id const& id)
{
    return std::lower_bound(
        m_results.begin(), m_results.begin() + m_sorted_results, id,
        [this](observer_ptr const& o, node_id const& nid) { return compare_ref(o->id(), nid, m_target); });
}

// Adds a candidate unless it is already known or its network is already represented, then trims
// the list. It only extends the list; sending is left to add_requests.
void traversal_algorithm::add_entry(node_id const& id, udp::endpoint const& addr, observer_flags_t flags)
{
    if (m_done) return;

    // Made before the duplicate checks, so a candidate rejected below simply lets its observer go.
    // Running out of observers ends the whole lookup.
    observer_ptr o = new_observer(addr, id);
    if (!o)
    {
        if (should_log())
            m_node.observer()->log(dht_logger::traversal, "[%u] failed to allocate memory or observer. aborting!",
                                   m_id);
        done();
        return;
    }
    o->flags |= flags;

    // A node whose id is unknown gets a random one and goes behind the sorted part, so
    // m_sorted_results stays as it is. flag_no_id keeps failed from reporting the invented id to
    // the routing table.
    if (id.is_all_zeros())
    {
        o->set_id(generate_random_id());
        o->flags |= observer::flag_no_id;
        if (should_log())
            m_node.observer()->log(dht_logger::traversal,
                                   "[%u] ADD (no-id) id: %s addr: %s distance: %d invoke-count: %d type: %s", m_id,
                                   id_hex(o->id()).c_str(), print_endpoint(addr).c_str(),
                                   distance_exp(m_target, o->id()), m_invoke_count, name());
        m_results.push_back(std::move(o));
    }
    else
    {
        auto const pos = sorted_position(id);
        // Equal ids have equal distance, so an id already in the sorted part can only be at the
        // position found.
        if (pos != m_results.begin() + m_sorted_results && (*pos)->id() == id) return;

        // Admits one candidate per /24 network for IPv4 and per /64 for IPv6, so a single network
        // cannot fill the lookup. Two IPv4 addresses that differ only in their last byte, 7 and
        // 200 say, share a key, and the second is dropped. Initial entries are neither checked nor
        // recorded.
        if (m_node.settings().get_bool(settings_pack::dht_restrict_search_ips) && !(flags & observer::flag_initial))
        {
            bool duplicate = false;
            if (addr.address().is_v6())
            {
                auto const b = addr.address().to_v6().to_bytes();
                duplicate = !m_peer6_prefixes.insert(aux::read_u64(reinterpret_cast<char const*>(b.data()))).second;
            }
            else
            {
                duplicate = !m_peer4_prefixes.insert(addr.address().to_v4().to_uint() & 0xffffff00u).second;
            }
            if (duplicate)
            {
                if (should_log())
                    m_node.observer()->log(dht_logger::traversal,
                                           "[%u] traversal DUPLICATE node. id: %s addr: %s type: %s", m_id,
                                           id_hex(id).c_str(), print_endpoint(addr).c_str(), name());
                return;
            }
        }

        if (should_log())
            m_node.observer()->log(
                dht_logger::traversal, "[%u] ADD id: %s addr: %s distance: %d invoke-count: %d type: %s", m_id,
                id_hex(id).c_str(), print_endpoint(addr).c_str(), distance_exp(m_target, id), m_invoke_count, name());
        // The position is still valid, as the list has not changed since the search; the sorted
        // part grows by one.
        m_results.insert(pos, std::move(o));
        ++m_sorted_results;
    }

    if (int(m_results.size()) > max_results)
    {
        // Requests to the candidates that fall off the end are written off.
        for (auto it = m_results.begin() + max_results; it != m_results.end(); ++it)
        {
            observer& r = **it;
            // Queried but neither failed nor alive means still in flight. Only such a request
            // holds a slot in m_invoke_count, and perhaps one step of widening, to give back. With
            // flag_done set, the next tick erases its transaction without a callback.
            if ((r.flags & (observer::flag_queried | observer::flag_failed | observer::flag_alive))
                == observer::flag_queried)
            {
                r.flags |= observer::flag_done;
                --m_invoke_count;
                if (r.flags & observer::flag_short_timeout) --m_branch_factor;
            }
        }
        m_results.resize(max_results);
        // The cut may have reached into the sorted part, whose length must not exceed the list.
        m_sorted_results = std::int8_t(std::min(int(m_sorted_results), max_results));
    }
}

void traversal_algorithm::register_lookup()
{
    // The factor is kept in eight signed bits, and at zero add_requests would send nothing: a
    // setting of 0 becomes 1, and 300 becomes 127.
    m_branch_factor = std::int8_t(std::clamp(m_node.search_branching(), 1, 127));
    m_node.add_traversal_algorithm(this);
}

void traversal_algorithm::start()
{
    // With fewer than three candidates the routers are added as well. flag_initial exempts them
    // from the one-per-network limit.
    if (m_results.size() < 3)
    {
        auto const& routers = m_node.table().router_nodes();
        if (should_log())
            m_node.observer()->log(dht_logger::traversal,
                                   "[%u] using router nodes to initiate traversal algorithm %d routers", m_id,
                                   int(routers.size()));
        for (auto const& r : routers) add_entry(node_id(), r, observer::flag_initial);
    }
    // Has to come before add_requests, which reads the branch factor set there.
    register_lookup();
    // True already here means that no request could be sent, for instance because there are no
    // candidates.
    if (add_requests()) done();
}

// Walks the candidates from the closest outwards and queries new ones while the branch factor
// leaves room. Returns true when the lookup is over; the caller then has to call done.
bool traversal_algorithm::add_requests()
{
    if (m_done) return true;

    int results_target = m_node.table().bucket_size();
    int outstanding = 0;
    // Normally every request in flight uses up the branch factor; aggressive lookups count only
    // those met so far in the walk. With a factor of 5 and five in flight, three of them ahead of
    // the first unqueried candidate, the normal mode sends nothing while the aggressive one can
    // send two more.
    bool const aggressive = m_node.settings().get_bool(settings_pack::dht_aggressive_lookups);

    // Indices rather than iterators: an invoke may add entries (a failed send ends nothing here,
    // but a reply handled inline could).
    for (std::size_t i = 0; i < m_results.size() && results_target > 0
                            && (aggressive ? outstanding : int(m_invoke_count)) < m_branch_factor;
         ++i)
    {
        // An owning copy, so the observer survives even if invoke causes its entry to be removed.
        observer_ptr const o = m_results[i];
        if (o->flags & observer::flag_alive)
        {
            --results_target;
            continue;
        }
        if (o->flags & observer::flag_queried)
        {
            // A failed candidate counts neither as a result nor as outstanding, so the walk goes
            // on to a farther one in its place.
            if (!(o->flags & observer::flag_failed)) ++outstanding;
            continue;
        }
        if (should_log())
            m_node.observer()->log(dht_logger::traversal,
                                   "[%u] INVOKE nodes-left: %d top-invoke-count: %d invoke-count: %d branch-factor: %d "
                                   "distance: %d id: %s addr: %s type: %s",
                                   m_id, int(m_results.size() - i), outstanding, m_invoke_count, m_branch_factor,
                                   distance_exp(m_target, o->id()), id_hex(o->id()).c_str(),
                                   print_endpoint(o->target_ep()).c_str(), name());
        // An aborted lookup sends nothing more; it ends once the requests still in flight have
        // come back or timed out.
        if (m_abort) continue;
        // Marked before the send, so that a nested add_requests does not query the same candidate
        // twice.
        o->flags |= observer::flag_queried;
        if (invoke(o))
        {
            ++m_invoke_count;
            ++outstanding;
        }
        else
        {
            o->flags |= observer::flag_failed;
        }
    }

    // Two ways to finish: as many nodes as a bucket holds have answered with no closer request
    // still open, or nothing is in flight at all. With a bucket size of 8, eight answers at the
    // front suffice even while a farther request is pending.
    return (results_target == 0 && outstanding == 0) || m_invoke_count == 0;
}

// Books an answer. The slot, and any widening this request caused, are given back first, so that
// add_requests sees the room they leave.
void traversal_algorithm::finished(observer_ptr o)
{
    if (o->flags & observer::flag_short_timeout) --m_branch_factor;
    o->flags |= observer::flag_alive;
    ++m_responses;
    --m_invoke_count;
    if (add_requests()) done();
}

void traversal_algorithm::log_timeout(observer const& o, char const* prefix) const
{
    if (!should_log()) return;
    m_node.observer()->log(dht_logger::traversal,
                           "[%u] %sTIMEOUT id: %s distance: %d addr: %s branch-factor: %d invoke-count: %d type: %s",
                           m_id, prefix, id_hex(o.id()).c_str(), distance_exp(m_target, o.id()),
                           print_endpoint(o.target_ep()).c_str(), m_branch_factor, m_invoke_count, name());
}

// Books a timeout. A short one widens the branch factor and leaves the request in flight, so
// m_invoke_count does not change; a full one frees the slot and takes the widening back. A factor
// of 5 thus goes to 6 after the short timeout and returns to 5 after the full one.
void traversal_algorithm::failed(observer_ptr o, traversal_flags_t flags)
{
    // Reported for short and full timeouts alike, but not under an invented id.
    if (!(o->flags & observer::flag_no_id)) m_node.table().node_failed(o->id(), o->target_ep());
    // After done the list is empty and the counters are reset, so a late timeout must not lower
    // them again.
    if (m_results.empty()) return;

    if (flags & short_timeout)
    {
        // Widens once per request. At 127 the factor cannot grow, and the flag stays clear so that
        // no later step takes back what was never added.
        if (!(o->flags & observer::flag_short_timeout) && m_branch_factor < std::numeric_limits<std::int8_t>::max())
        {
            ++m_branch_factor;
            o->flags |= observer::flag_short_timeout;
        }
        log_timeout(*o, "1ST_");
    }
    else
    {
        o->flags |= observer::flag_failed;
        log_timeout(*o, "");
        ++m_timeouts;
        --m_invoke_count;
        if (o->flags & observer::flag_short_timeout)
        {
            --m_branch_factor;
            // Below one, add_requests could not send anything more.
            if (m_branch_factor <= 0) m_branch_factor = 1;
        }
    }
    if (add_requests()) done();
}

// Ends the lookup: pending requests are written off and the candidates released. m_done is set
// first, so add_entry and add_requests refuse further work.
void traversal_algorithm::done()
{
    m_done = true;
    // Used for logging only; it stays at 160, the length of an id in bits, if no node answered.
    int closest = 160;
    int results_target = m_node.table().bucket_size();
    bool const logging = should_log();
    for (observer_ptr const& o : m_results)
    {
        observer_flags_t const f = o->flags;
        // Picks out the requests in flight that had widened the factor and gives their step back.
        if ((f & (observer::flag_queried | observer::flag_short_timeout))
                == (observer::flag_queried | observer::flag_short_timeout)
            && !(f & (observer::flag_failed | observer::flag_alive | observer::flag_done)))
            --m_branch_factor;
        // rpc_manager still holds the pending observers; this flag lets its next tick drop them
        // without calling back.
        if ((f & observer::flag_queried) && !(f & observer::flag_failed)) o->flags |= observer::flag_done;
        if (logging && (f & observer::flag_alive) && results_target > 0)
        {
            m_node.observer()->log(dht_logger::traversal, "[%u] id: %s distance: %d addr: %s", m_id,
                                   id_hex(o->id()).c_str(), closest, print_endpoint(o->target_ep()).c_str());
            --results_target;
            closest = std::min(closest, distance_exp(m_target, o->id()));
        }
    }
    if (logging)
        m_node.observer()->log(dht_logger::traversal, "[%u] COMPLETED distance: %d type: %s", m_id, closest, name());

    m_results.clear();
    m_results.shrink_to_fit();
    m_sorted_results = 0;
    m_invoke_count = 0;
}

// Moves an entry to its proper place after its id has changed. It is searched by pointer, since
// its position no longer agrees with its id.
void traversal_algorithm::resort_result(observer* o)
{
    auto it = std::find_if(m_results.begin(), m_results.end(), [o](observer_ptr const& r) { return r.get() == o; });
    if (it == m_results.end()) return;
    // Taken out before the search, so that the rest of the sorted part is in order. With 7 sorted
    // entries of 10, moving the one at index 3 goes from 7 to 6 and back to 7; moving the one at
    // index 9 leaves 8.
    if (it - m_results.begin() < m_sorted_results) --m_sorted_results;
    observer_ptr const held = std::move(*it);
    m_results.erase(it);
    m_results.insert(sorted_position(held->id()), held);
    ++m_sorted_results;
}

void traversal_algorithm::status(dht_lookup& l) const
{
    l.type = name();
    l.outstanding_requests = m_invoke_count;
    l.timeouts = m_timeouts;
    l.responses = m_responses;
    l.branch_factor = m_branch_factor;
    l.target = m_target;
    l.nodes_left = 0;
    l.first_timeout = 0;
    // Remains at the maximum when nothing has been queried; otherwise it ends as the whole seconds
    // since the latest send: requests sent 12 and 3 seconds ago give 3.
    l.last_sent = std::numeric_limits<int>::max();
    time_point const now = m_node.clock()();
    for (observer_ptr const& o : m_results)
    {
        if (!(o->flags & observer::flag_queried))
        {
            ++l.nodes_left;
            continue;
        }
        // Counts each listed request that ever ran into the short timeout, including those
        // answered later.
        if (o->flags & observer::flag_short_timeout) ++l.first_timeout;
        auto const since = std::chrono::duration_cast<std::chrono::seconds>(now - o->sent()).count();
        l.last_sent = int(std::min<std::int64_t>(l.last_sent, since));
    }
}

bool traversal_algorithm::is_blocked(udp::endpoint const& ep) const
{
    // Without the setting, an observer or a filter, no address counts as blocked.
    if (!m_node.settings().get_bool(settings_pack::apply_filter_to_dht) || m_node.observer() == nullptr) return false;
    quillon::ip_filter const* f = m_node.observer()->ip_filter();
    return f != nullptr && f->access(ep.address()) == ip_filter::blocked;
}

void traverse_nodes_list(std::string_view key, udp family, bdecode_node const& r,
                         std::function<void(node_endpoint const&)> const& f)
{
    bdecode_node const n = r.dict_find_string(key);
    if (!n) return;
    bool const v6 = family == udp::v6();
    // An entry is a 20-byte id, the address and a 2-byte port: 20 + 4 + 2 = 26 for IPv4, 20 + 16 +
    // 2 = 38 for IPv6. An incomplete tail is ignored, so 60 bytes of IPv4 entries yield two nodes
    // and leave 8 bytes unread.
    std::size_t const entry_size = v6 ? 38 : 26;
    char const* in = n.string_ptr();
    char const* const end = in + n.string_length();
    while (std::size_t(end - in) >= entry_size) f(read_node_entry(in, v6));
}

// Returns the "r" dictionary if it carries a full-length id. An empty node means timeout has
// already been called, so the caller should just return.
bdecode_node traversal_observer::checked_response(msg const& m)
{
    auto* const lookup = algorithm();
    dht_observer* const log = lookup->get_node().observer();
    bool const logging = log != nullptr && log->should_log(dht_logger::traversal);

    bdecode_node const r = m.message.dict_find_dict("r");
    bdecode_node const id = r ? r.dict_find_string("id") : bdecode_node();
    bool const whole_id = id && id.string_length() == int(node_id::size());
    char const* const fault = !r ? "missing response dict" : !whole_id ? "invalid id in response" : nullptr;
    if (fault == nullptr) return r;
    if (logging) log->log(dht_logger::traversal, "[%u] %s", lookup->id(), fault);
    timeout();
    return {};
}

void traversal_observer::reply(msg const& m)
{
    auto* const lookup = algorithm();
    node& n = lookup->get_node();
    dht_observer* const log = n.observer();
    bool const logging = log != nullptr && log->should_log(dht_logger::traversal);

    bdecode_node const r = m.message.dict_find_dict("r");
    if (!r)
    {
        if (logging) log->log(dht_logger::traversal, "[%u] missing response dict", lookup->id());
        return;
    }
    bdecode_node const id = r.dict_find_string("id");
    if (logging)
        log->log(dht_logger::traversal, "[%u] RESPONSE id: %s invoke-count: %d addr: %s type: %s", lookup->id(),
                 to_hex(id ? id.string_value() : std::string_view()).c_str(), lookup->invoke_count(),
                 print_endpoint(m.addr).c_str(), lookup->name());

    protocol_descriptor const& p = n.protocol();
    traverse_nodes_list(p.nodes_key, p.protocol, r, [&](node_endpoint const& e) {
        // Tested for each node, because add_entry can end the lookup in the middle of the list
        // when no observer can be allocated.
        if (lookup->is_done()) return;
        if (e.id.is_all_zeros() && logging)
            log->log(dht_logger::traversal, "[%u] WARNING node returned a list which included a node with id 0",
                     lookup->id());
        // A blocked node reaches neither the routing table nor the lookup.
        if (lookup->is_blocked(e.ep)) return;
        // These nodes are known only by hearsay, unlike the sender, which incoming reports through
        // node_seen.
        n.table().heard_about(e.id, e.ep);
        lookup->add_entry(e.id, e.ep, {});
    });

    // Replaces the random id of a candidate that was added without one by the id the node itself
    // gives.
    if (id && id.string_length() == int(node_id::size()))
        set_id(node_id(id.string_ptr()));
    else if (logging)
        log->log(dht_logger::traversal, "[%u] invalid id in response", lookup->id());
}

} // namespace quillon::dht
