// Kademlia buckets: insertion with the anti-poisoning rules, splitting, replacement, failures,
// lookups of the nearest nodes and the refresh order.
#include "quillon/kademlia/routing_table.hpp"

#include "quillon/aux/big_endian.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <map>

#include "quillon/endpoint.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/kademlia/dht_observer.hpp"
#include "quillon/session_status.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::dht {

namespace {

using boost::asio::ip::udp;

// A split stops here; splitting is never considered from this many buckets on.
constexpr std::size_t max_split_buckets = 50;
constexpr std::size_t max_buckets = 159;

// Live entries queried longer ago than this count as never queried once a neighbour was evicted.
constexpr auto stale_query_age = std::chrono::seconds(300);

// Used as a temporary inside a log call: it lives until the whole call has finished, so its text
// can be passed as a plain pointer. An id of 20 bytes gives 40 hex digits, and the zeroed last
// char ends the string.
struct id_text
{
    explicit id_text(node_id const& id) { to_hex({id.data(), id.size()}, text); }
    char text[41]{};
};

// Same /24 (IPv4) or /64 (IPv6).
bool same_network(address const& a, address const& b)
{
    if (a.is_v4() != b.is_v4()) return false;
    if (a.is_v4())
    {
        auto const x = a.to_v4().to_bytes();
        auto const y = b.to_v4().to_bytes();
        return std::equal(x.begin(), x.begin() + 3, y.begin());
    }
    auto const x = a.to_v6().to_bytes();
    auto const y = b.to_v6().to_bytes();
    return std::equal(x.begin(), x.begin() + 8, y.begin());
}

// Among equals the first found stays the worst.
bool worse_than(node_entry const& a, node_entry const& b)
{
    // Verification outranks speed: an unverified node at 20 ms is worse than a verified one at 900
    // ms. The rtt decides between two nodes of the same standing.
    if (a.verified != b.verified) return !a.verified;
    return a.rtt > b.rtt;
}

auto find_id(routing_table::bucket_t& list, node_id const& id)
{
    return std::find_if(list.begin(), list.end(), [&](node_entry const& n) { return n.id == id; });
}

} // namespace

routing_table::routing_table(node_id const& id, udp protocol, int bucket_size, settings_interface const& settings,
                             dht_observer* observer, clock_function now)
    : m_observer(observer),
      m_settings(settings),
      m_now(std::move(now)),
      m_id(id),
      m_protocol(protocol),
      m_bucket_size(bucket_size)
{
    // Room to start with, not a limit: growing past it moves the buckets and invalidates iterators
    // and references to them.
    m_buckets.reserve(30);
}

bool routing_table::should_log() const
{
    // A true result also means m_observer is set, which the log calls behind this test rely on.
    return m_observer != nullptr && m_observer->should_log(dht_logger::routing_table);
}

// With m_bucket_size 8 the extended table allows 128, 64, 32 and 16 live nodes in buckets 0 to 3
// and 8 from there on. The early buckets cover the largest shares of the id space. Replacement
// lists do not grow with this limit; they are measured against m_bucket_size.
int routing_table::bucket_limit(int bucket) const
{
    if (!m_settings.get_bool(settings_pack::dht_extended_routing_table)) return m_bucket_size;
    static constexpr int size_exceptions[] = {16, 8, 4, 2};
    if (bucket < int(std::size(size_exceptions))) return m_bucket_size * size_exceptions[bucket];
    return m_bucket_size;
}

routing_table::table_t::iterator routing_table::find_bucket(node_id const& id)
{
    // An empty table gets its first bucket here, so even a lookup or a reported failure can create
    // one.
    if (m_buckets.empty()) m_buckets.emplace_back();
    // The last bucket takes what has no bucket of its own yet. A distance_exp() of 157 asks for
    // bucket 2; with two buckets in the table that is cut to index 1.
    int const index = std::min(int(m_buckets.size()) - 1, 159 - distance_exp(m_id, id));
    return m_buckets.begin() + index;
}

// Scans both lists of the buckets for an exact endpoint, port included. The result points into the
// lists, so it is good only until they change. An empty result has a null entry.
routing_table::found_node routing_table::find_node(udp::endpoint const& ep)
{
    for (auto b = m_buckets.begin(); b != m_buckets.end(); ++b)
    {
        for (bucket_t* list : {&b->replacements, &b->live_nodes})
        {
            auto const it =
                std::find_if(list->begin(), list->end(), [&](node_entry const& n) { return n.endpoint == ep; });
            if (it != list->end()) return {&*it, b, list};
        }
    }
    return {};
}

void routing_table::remove_entry(bucket_t& list, bucket_t::iterator it)
{
    // The address has to be read before the entry is erased. Erasing through an iterator takes out
    // a single element of m_ips, not whatever else compares equal.
    if (auto const ip = m_ips.find(it->addr()); ip != m_ips.end()) m_ips.erase(ip);
    list.erase(it);
}

void routing_table::overwrite(node_entry& slot, node_entry const& e)
{
    // The old address must go before the assignment, after which slot.addr() already gives the new
    // one. The list keeps its length, so iterators into it stay valid.
    if (auto const ip = m_ips.find(slot.addr()); ip != m_ips.end()) m_ips.erase(ip);
    slot = e;
    m_ips.insert(e.addr());
}

void routing_table::drop_last_bucket()
{
    // The replacements go with the bucket, and so do their addresses: left behind they would
    // refuse those nodes as duplicates for good.
    for (node_entry const& n : m_buckets.back().replacements)
        if (auto const ip = m_ips.find(n.addr()); ip != m_ips.end()) m_ips.erase(ip);
    for (node_entry const& n : m_buckets.back().live_nodes)
        if (auto const ip = m_ips.find(n.addr()); ip != m_ips.end()) m_ips.erase(ip);
    m_buckets.pop_back();
}

// Both lists must be empty, so there are no addresses to release here, unlike in
// drop_last_bucket(). Callers do this as their last step, because it can invalidate the bucket
// iterator they hold.
void routing_table::prune_empty_last_bucket()
{
    if (m_buckets.empty()) return;
    routing_table_node const& last = m_buckets.back();
    if (last.live_nodes.empty() && last.replacements.empty()) m_buckets.pop_back();
}

void routing_table::fill_from_replacements(table_t::iterator bucket)
{
    bucket_t& live = bucket->live_nodes;
    bucket_t& rep = bucket->replacements;
    std::size_t const limit = std::size_t(bucket_limit(int(bucket - m_buckets.begin())));
    // Nothing is sorted or moved while the live list is full.
    if (live.size() >= limit) return;
    std::sort(rep.begin(), rep.end(), [](node_entry const& a, node_entry const& b) {
        if (a.verified != b.verified) return a.verified;
        return a.rtt < b.rtt;
    });
    // Nodes that never answered are never promoted.
    for (auto it = rep.begin(); it != rep.end() && live.size() < limit;)
    {
        if (!it->pinged())
        {
            ++it;
            continue;
        }
        // The node only changes lists, so its address stays in m_ips untouched. The sort above
        // makes the best node go first: verified before unverified, then by lowest rtt.
        live.push_back(*it);
        it = rep.erase(it);
    }
}

bool routing_table::id_acceptable(node_id const& id, address const& addr) const
{
    return !m_settings.get_bool(settings_pack::dht_enforce_node_id) || verify_id(id, addr);
}

bool routing_table::node_seen(node_id const& id, udp::endpoint const& ep, int rtt)
{
    if (!id_acceptable(id, ep.address())) return false;
    // False covers both a refused id and a node that found no place.
    return add_node(node_entry(m_now(), id, ep, rtt, true));
}

void routing_table::heard_about(node_id const& id, udp::endpoint const& ep)
{
    if (!id_acceptable(id, ep.address())) return;
    // This entry carries no rtt and does not count as an answer, so a node not yet known can
    // become a replacement but not a live node.
    add_node(node_entry(m_now(), id, ep));
}

// Splitting is done here and not in add_node_impl(), which holds iterators and references into
// m_buckets that a new bucket could invalidate. After a split the node is tried again from the
// start, since its bucket may have changed.
bool routing_table::add_node(node_entry const& e)
{
    add_node_status_t s = add_node_impl(e);
    // Each round either ends or split the table once more; the table never exceeds 160 buckets.
    for (int round = 0; round <= 160; ++round)
    {
        if (s != need_bucket_split) return s == node_added;

        split_bucket();
        // In a table this deep a node gets one split and one last try, whatever that try returns.
        if (m_buckets.size() > max_split_buckets) return add_node_impl(e) == node_added;
        // A split can move all live nodes into the new bucket, whose limit may be lower. With
        // m_bucket_size 8 and the extended table, 128 nodes of bucket 0 could land in bucket 1,
        // which takes 64, so splitting goes on until the last bucket fits.
        while (m_buckets.size() < max_buckets
               && m_buckets.back().live_nodes.size() > std::size_t(bucket_limit(int(m_buckets.size()) - 1)))
            split_bucket();

        s = add_node_impl(e);
        if (m_buckets.back().live_nodes.empty()) drop_last_bucket();
    }
    return false;
}

// Tries to place one node without splitting. node_added also stands for a known node that was
// refreshed, and need_bucket_split asks add_node() to split and call again. The entry is taken by
// value because a stored replacement may take its place further down.
routing_table::add_node_status_t routing_table::add_node_impl(node_entry e)
{
    if (e.endpoint.protocol() != m_protocol) return failed_to_add;

    if (m_settings.get_bool(settings_pack::apply_filter_to_dht) && m_observer != nullptr)
    {
        quillon::ip_filter const* filter = m_observer->ip_filter();
        if (filter != nullptr && filter->access(e.addr()) == ip_filter::blocked) return failed_to_add;
    }

    if (m_router_nodes.count(e.endpoint) > 0) return failed_to_add;

    bool const restrict_ips = m_settings.get_bool(settings_pack::dht_restrict_routing_ips);

    // A quick test that spares most new nodes the scan of the whole table in find_node().
    if (m_ips.count(e.addr()) > 0)
    {
        found_node const existing = find_node(e.endpoint);
        if (existing.entry == nullptr)
        {
            // The address is in use with another port.
            if (restrict_ips)
            {
                if (should_log())
                    m_observer->log(dht_logger::routing_table, "ignoring node (duplicate IP): %s %s",
                                    id_text(e.id).text, print_address(e.addr()).c_str());
                return failed_to_add;
            }
        }
        else if (existing.entry->id == e.id)
        {
            // Only an answer clears failures: a node mentioned again has still not answered.
            if (e.pinged())
            {
                existing.entry->timeout_count = 0;
                existing.entry->update_rtt(e.rtt);
                existing.entry->last_queried = e.last_queried;
            }
            // A replacement that has just answered can be promoted by this call. It sorts and
            // erases, so existing.entry must not be used afterwards.
            fill_from_replacements(existing.bucket);
            prune_empty_last_bucket();
            return node_added;
        }
        else if (existing.entry->id.is_all_zeros())
        {
            // The entry with the all-zero id gives way, and e goes on below as a new node.
            remove_entry(*existing.list, existing.list->begin() + (existing.entry - existing.list->data()));
        }
        else if (e.pinged())
        {
            // The node at this endpoint now answers with another id: drop the old entry. The new
            // id gets in on a later answer.
            if (should_log())
                m_observer->log(dht_logger::routing_table, "evicting node (changed ID): old: %s new: %s %s",
                                id_text(existing.entry->id).text, id_text(e.id).text, print_address(e.addr()).c_str());
            remove_entry(*existing.list, existing.list->begin() + (existing.entry - existing.list->data()));
            fill_from_replacements(existing.bucket);
            // next_refresh() returns a live node marked as never queried as soon as it meets one,
            // so resetting the time brings these neighbours forward to be asked again.
            time_point const now = m_now();
            for (node_entry& n : existing.bucket->live_nodes)
                if (n.last_queried != time_point::min() && now - n.last_queried > stale_query_age)
                    n.last_queried = time_point::min();
            prune_empty_last_bucket();
            return failed_to_add;
        }
        else if (restrict_ips)
        {
            // A mere mention does not evict the entry in place. With dht_restrict_routing_ips off,
            // e goes on as a node of its own, and two ids can then share one endpoint.
            return failed_to_add;
        }
    }

    if (e.id == m_id) return failed_to_add;

    auto const bucket = find_bucket(e.id);
    int const bucket_index = int(bucket - m_buckets.begin());
    int const limit = bucket_limit(bucket_index);
    bucket_t& live = bucket->live_nodes;
    bucket_t& rep = bucket->replacements;

    if (auto const it = find_id(live, e.id); it != live.end())
    {
        // An id already in the bucket cannot be taken over from another endpoint; the stored entry
        // stays.
        if (it->endpoint != e.endpoint) return failed_to_add;
        if (e.pinged()) it->timeout_count = 0;
        it->update_rtt(e.rtt);
        return node_added;
    }

    if (auto const it = find_id(rep, e.id); it != rep.end())
    {
        if (it->endpoint != e.endpoint) return failed_to_add;
        if (e.pinged()) it->timeout_count = 0;
        it->update_rtt(e.rtt);
        // The stored entry replaces e and so keeps its history. It must be copied before
        // remove_entry() destroys it, and it then competes for a place again, this time perhaps a
        // live one.
        e = *it;
        remove_entry(rep, it);
    }

    // Lets one node per network into a bucket, counting live nodes and replacements together;
    // other buckets are not looked at. This has to come after the removal above, or a known
    // replacement would be refused because of itself.
    if (restrict_ips)
    {
        auto const same_net = [&](node_entry const& n) { return same_network(n.addr(), e.addr()); };
        auto other = std::find_if(live.begin(), live.end(), same_net);
        bool found = other != live.end();
        if (!found)
        {
            other = std::find_if(rep.begin(), rep.end(), same_net);
            found = other != rep.end();
        }
        if (found)
        {
            if (should_log())
                m_observer->log(dht_logger::routing_table, "ignoring node: %s %s existing node: %s %s",
                                id_text(e.id).text, print_address(e.addr()).c_str(), id_text(other->id).text,
                                print_address(other->addr()).c_str());
            return failed_to_add;
        }
    }

    // A free live place needs no comparison with other nodes, but it does need an answer: a node
    // merely heard about goes on to the replacements.
    if (e.pinged() && int(live.size()) < limit)
    {
        if (live.empty()) live.reserve(std::size_t(limit));
        live.push_back(e);
        m_ips.insert(e.addr());
        return node_added;
    }

    // Only the last bucket can split, as it still mixes ids that share different lengths of prefix
    // with ours.
    bool const last = bucket_index == int(m_buckets.size()) - 1;
    bool may_split = last && m_buckets.size() < max_buckets;
    if (may_split && m_settings.get_bool(settings_pack::dht_prefer_verified_node_ids))
    {
        int const verified =
            int(std::count_if(live.begin(), live.end(), [](node_entry const& n) { return n.verified; }));
        // At least two thirds of the live nodes must be verified, rounded down: with 8 live nodes
        // 2 * 8 / 3 gives 5, so 5 verified ones are enough.
        may_split = e.verified && (verified > 0 || live.empty()) && verified >= 2 * int(live.size()) / 3;
    }
    // The bucket before must hold two live nodes, which keeps ids crowded around one prefix from
    // stretching the table into a chain of nearly empty buckets.
    if (may_split && e.confirmed()
        && (bucket_index == 0 || m_buckets[std::size_t(bucket_index - 1)].live_nodes.size() >= 2))
    {
        // Tests the bit that a split would sort by, counted from the top of the id. For bucket 10
        // that is byte 1 with mask 0x20.
        auto const bit_set = [bucket_index](node_id const& id) {
            return (id[std::size_t(bucket_index / 8)] & (0x80 >> (bucket_index % 8))) != 0;
        };
        int const with_bit =
            int(bit_set(e.id))
            + int(std::count_if(live.begin(), live.end(), [&](node_entry const& n) { return bit_set(n.id); }));
        // The extra one is e itself. With 8 live nodes and 3 set bits among the 9, 6 are left
        // without and the split is worth it; with 0 or 9 set bits it would separate nothing.
        int const without_bit = int(live.size()) + 1 - with_bit;
        if (with_bit > 0 && without_bit > 0) return need_bucket_split;
    }

    if (e.confirmed())
    {
        add_node_status_t const r = replace_node_impl(e, live, bucket_index, limit, last, true);
        // From this call need_bucket_split means that no live node had to give way. It is not
        // passed on; e goes on to the replacements instead.
        if (r != need_bucket_split) return r;
    }

    if (int(rep.size()) >= m_bucket_size)
    {
        // Replacements that never answered are the first to go. If there are none, e has to win a
        // place through replace_node_impl(), and a failure there must not reach add_node() as a
        // wish to split.
        auto const never = std::find_if(rep.begin(), rep.end(), [](node_entry const& n) { return !n.pinged(); });
        if (never == rep.end())
            return replace_node_impl(e, rep, bucket_index, m_bucket_size, last, false) == node_added ? node_added
                                                                                                     : failed_to_add;
        remove_entry(rep, never);
    }

    if (rep.empty()) rep.reserve(std::size_t(m_bucket_size));
    rep.push_back(e);
    m_ips.insert(e.addr());
    return node_added;
}

routing_table::add_node_status_t routing_table::replace_node_impl(node_entry const& e, bucket_t& list, int bucket_index,
                                                                  int limit, bool last, bool log)
{
    // The node with the most failures is overwritten without comparing rtt or verification; one
    // failure is enough.
    auto const failing = std::max_element(list.begin(), list.end(), [](node_entry const& a, node_entry const& b) {
        return a.fail_count() < b.fail_count();
    });
    if (failing != list.end() && failing->fail_count() > 0)
    {
        overwrite(*failing, e);
        return node_added;
    }

    // Keep the ids spread over the bucket: group them by the bits after the bucket's own prefix.
    auto const mask = static_cast<std::uint8_t>(limit - 1);
    // Moves the mask to the top of a byte. With limit 8 the mask is 7, the shift is 5 and the top
    // three bits give groups 0 to 7; with limit 128 the top seven bits count. This needs a limit
    // that is a power of two and at most 256.
    int const mask_shift = std::countl_zero(mask);
    // Ids in the last bucket share their first bucket_index bits. In an earlier bucket the next
    // bit is the same for all as well, being the one that differs from ours, so it is skipped too.
    int const offset = bucket_index + (last ? 0 : 1);
    auto const prefix_of = [&](node_id id) {
        id <<= offset;
        return ((id[0] & (mask << mask_shift)) >> mask_shift);
    };

    int const e_prefix = prefix_of(e.id);
    std::map<int, std::vector<node_entry*>> groups;
    for (node_entry& n : list) groups[prefix_of(n.id)].push_back(&n);

    auto const worst_of = [](node_entry* worst, node_entry* n) {
        return worst == nullptr || worse_than(*n, *worst) ? n : worst;
    };
    node_entry* victim = nullptr;
    if (auto const same = groups.find(e_prefix); same == groups.end())
    {
        // No node covers the prefix of e yet. The worst node of a group with two or more gives way
        // even if it is better than e, so no prefix loses its last node.
        for (node_entry& n : list)
            if (groups[prefix_of(n.id)].size() >= 2) victim = worst_of(victim, &n);
    }
    else
    {
        for (node_entry* n : same->second) victim = worst_of(victim, n);
        // The prefix is already covered, so e must be strictly better than the worst node there; a
        // tie keeps the old one.
        if (victim != nullptr && !worse_than(*victim, e)) victim = nullptr;
    }
    if (victim == nullptr) return need_bucket_split;

    if (log && should_log())
        m_observer->log(dht_logger::routing_table,
                        "replacing node with better one: %s %s [%s %dms %d] vs. [%s %dms %d]", id_text(e.id).text,
                        print_address(e.addr()).c_str(), e.verified ? "verified" : "not-verified", int(e.rtt), e_prefix,
                        victim->verified ? "verified" : "not-verified", int(victim->rtt), prefix_of(victim->id));
    overwrite(*victim, e);
    return node_added;
}

void routing_table::split_bucket()
{
    int const n = int(m_buckets.size());
    int const old_limit = bucket_limit(n - 1);
    m_buckets.emplace_back();
    int const new_limit = bucket_limit(n);
    // These references are taken after emplace_back(), which may move the buckets.
    routing_table_node& old = m_buckets[std::size_t(n - 1)];
    routing_table_node& added = m_buckets.back();

    // Matches the index used by find_bucket(). With n = 1, a distance_exp() of 158 belongs to
    // bucket 1 and moves, while 159 stays in bucket 0.
    auto const belongs_to_new = [&](node_entry const& entry) { return distance_exp(m_id, entry.id) < 160 - n; };

    auto const moved = std::stable_partition(old.live_nodes.begin(), old.live_nodes.end(),
                                             [&](node_entry const& entry) { return !belongs_to_new(entry); });
    // The new bucket is not held to its limit here; add_node() splits again if it is overfull.
    added.live_nodes.assign(moved, old.live_nodes.end());
    old.live_nodes.erase(moved, old.live_nodes.end());

    // The old bucket will not be split again, so what exceeds its limit becomes replacements.
    if (int(old.live_nodes.size()) > old_limit)
    {
        auto const extra = old.live_nodes.begin() + old_limit;
        old.replacements.insert(old.replacements.end(), extra, old.live_nodes.end());
        old.live_nodes.erase(extra, old.live_nodes.end());
    }

    bucket_t staying;
    // Answered replacements fill free live places on their side of the split. Nodes only change
    // lists here, so m_ips stays as it is.
    for (node_entry const& entry : old.replacements)
    {
        if (belongs_to_new(entry))
        {
            if (!entry.pinged() || int(added.live_nodes.size()) >= new_limit)
                added.replacements.push_back(entry);
            else
                added.live_nodes.push_back(entry);
        }
        else if (entry.pinged() && int(old.live_nodes.size()) < old_limit)
        {
            old.live_nodes.push_back(entry);
        }
        else
        {
            staying.push_back(entry);
        }
    }
    old.replacements = std::move(staying);
}

void routing_table::node_failed(node_id const& id, udp::endpoint const& ep)
{
    if (id == m_id) return;
    auto const bucket = find_bucket(id);
    bucket_t& live = bucket->live_nodes;
    bucket_t& rep = bucket->replacements;

    auto const log_failure = [&](node_entry const& n) {
        if (!should_log()) return;
        m_observer->log(dht_logger::routing_table, "NODE FAILED id: %s ip: %s fails: %d pinged: %d up-time: %d",
                        id_text(n.id).text, print_endpoint(n.endpoint).c_str(), n.fail_count(), int(n.pinged()),
                        int(std::chrono::duration_cast<std::chrono::seconds>(m_now() - n.first_seen).count()));
    };

    if (auto const it = find_id(live, id); it != live.end())
    {
        // The failure belongs to another endpoint that used the same id, so the stored node is not
        // blamed.
        if (it->endpoint != ep) return;
        // With spares at hand a live node goes at its first failure. If none of the spares has
        // answered yet, its place stays empty.
        if (!rep.empty())
        {
            remove_entry(live, it);
            fill_from_replacements(bucket);
            prune_empty_last_bucket();
            return;
        }
        it->timed_out();
        log_failure(*it);
        // Without spares the node stays until its failures reach the limit, unless it has never
        // answered, in which case it goes at once.
        if (it->fail_count() >= m_settings.get_int(settings_pack::dht_max_fail_count) || !it->pinged())
        {
            remove_entry(live, it);
            prune_empty_last_bucket();
        }
        return;
    }

    auto const it =
        std::find_if(rep.begin(), rep.end(), [&](node_entry const& n) { return n.id == id && n.endpoint == ep; });
    if (it == rep.end()) return;
    // A failing replacement stays in its list, but the count makes it the preferred victim of
    // replace_node_impl().
    it->timed_out();
    log_failure(*it);
}

// Collects up to count live nodes, starting with the bucket of target. The result is not sorted by
// distance; callers that need an order must sort it themselves.
void routing_table::find_node(node_id const& target, std::vector<node_entry>& out, int options, int count)
{
    out.clear();
    if (count == 0) count = m_bucket_size;
    auto const first = find_bucket(target);
    out.reserve(std::size_t(bucket_limit(int(first - m_buckets.begin()))));

    // True once out holds count nodes; among the nodes of the bucket that overflowed it, the
    // nearest stay. Candidates are ranked by pointer and the first 64 bits of their distance:
    // answering a query runs this, and the first buckets hold up to 128 nodes.
    std::uint64_t const target_prefix = aux::read_u64(target.data());
    auto const take = [&](routing_table_node const& b) {
        // The vector is a member so that its memory is reused between calls; two lookups on one
        // table must therefore not overlap.
        m_candidates.clear();
        for (node_entry const& n : b.live_nodes)
            if ((options & include_failed) || n.confirmed())
                m_candidates.emplace_back(aux::read_u64(n.id.data()) ^ target_prefix, &n);
        std::size_t const room = std::size_t(count) - out.size();
        // An exact fit counts as filled too. The search stops there, so room is at least 1
        // whenever another bucket is tried, given a positive count.
        bool const filled = m_candidates.size() >= room;
        if (m_candidates.size() > room)
        {
            auto const keep = m_candidates.begin() + std::ptrdiff_t(room);
            // Puts the nearest room nodes in front without sorting them, which is cheaper than a
            // full sort. Full ids are compared only when the first 64 bits of the distance are
            // equal.
            std::nth_element(m_candidates.begin(), keep, m_candidates.end(), [&](auto const& x, auto const& y) {
                if (x.first != y.first) return x.first < y.first;
                return compare_ref(x.second->id, y.second->id, target);
            });
            m_candidates.erase(keep, m_candidates.end());
        }
        for (auto const& c : m_candidates) out.push_back(*c.second);
        return filled;
    };

    // Later buckets come before earlier ones: their ids share more leading bits with target than
    // those of a bucket before the first one.
    for (auto b = first; b != m_buckets.end(); ++b)
        if (take(*b)) return;
    for (auto b = first; b != m_buckets.begin();)
        if (take(*--b)) return;
}

// Picks the node to query next, going from the last bucket to the first. A live node not queried
// yet wins at once, then an unanswered replacement of the same bucket; failing both in all
// buckets, the live node queried longest ago is taken. The time is stamped before returning, so
// repeated calls move on to other nodes.
std::optional<node_entry> routing_table::next_refresh()
{
    node_entry* oldest = nullptr;
    time_point const now = m_now();
    for (auto b = m_buckets.rbegin(); b != m_buckets.rend(); ++b)
    {
        for (node_entry& n : b->live_nodes)
        {
            if (n.id == m_id) continue;
            if (n.last_queried == time_point::min())
            {
                n.last_queried = now;
                return n;
            }
            if (oldest == nullptr || n.last_queried < oldest->last_queried) oldest = &n;
        }
        // Turns the reverse iterator into an index: with 5 buckets rbegin() gives 5 - 1 = 4.
        int const index = int(m_buckets.rend() - b) - 1;
        // Unanswered replacements are tried only where an answer could help, in the last bucket or
        // where live places are free.
        if (b == m_buckets.rbegin() || int(b->live_nodes.size()) < bucket_limit(index))
        {
            for (node_entry& n : b->replacements)
            {
                if (n.pinged() || n.last_queried != time_point::min()) continue;
                n.last_queried = now;
                return n;
            }
        }
    }
    if (oldest == nullptr) return std::nullopt;
    oldest->last_queried = now;
    return *oldest;
}

// Moves on from the depth found last time, up while the next bucket is at least half full and down
// while the one before is less than half full. With m_bucket_size 8, live counts of 8, 8, 5 and 2
// and a stored depth of 0, it climbs to 2 and stops, as 2 is below 4.
int routing_table::depth()
{
    int const buckets = int(m_buckets.size());
    if (buckets == 0) return -1;
    // Kept at 0 or above, so that a table that was once empty still rises.
    m_depth = std::clamp(m_depth, 0, buckets - 1);
    std::size_t const half = std::size_t(m_bucket_size / 2);
    while (m_depth + 1 < buckets && m_buckets[std::size_t(m_depth + 1)].live_nodes.size() >= half) ++m_depth;
    while (m_depth > 0 && m_buckets[std::size_t(m_depth - 1)].live_nodes.size() < half) --m_depth;
    return m_depth;
}

bool routing_table::is_full(int bucket) const
{
    if (bucket < 0 || bucket >= int(m_buckets.size())) return false;
    routing_table_node const& b = m_buckets[std::size_t(bucket)];
    // Both lists must be full, the live one by its own limit and the replacements by
    // m_bucket_size.
    return int(b.live_nodes.size()) >= bucket_limit(bucket) && int(b.replacements.size()) >= m_bucket_size;
}

std::tuple<int, int, int> routing_table::size() const
{
    int live = 0;
    int replacements = 0;
    int confirmed = 0;
    for (routing_table_node const& b : m_buckets)
    {
        live += int(b.live_nodes.size());
        replacements += int(b.replacements.size());
        // Confirmed nodes are a part of the live count, not an addition to it.
        confirmed += int(
            std::count_if(b.live_nodes.begin(), b.live_nodes.end(), [](node_entry const& n) { return n.confirmed(); }));
    }
    return {live, replacements, confirmed};
}

// Estimates the size of the network from how many buckets in a row are full. With m_bucket_size 8
// and live counts of 8, 8, 8 and 5, full is 3 and the result is (2 << 3) * 5 = 80; with 3 instead
// of 5 it is 8 << 3 = 64.
std::int64_t routing_table::num_global_nodes() const
{
    int full = 0;
    int partial = 0;
    for (routing_table_node const& b : m_buckets)
    {
        partial = int(b.live_nodes.size());
        if (partial < m_bucket_size) break;
        ++full;
    }
    // No bucket is full, so the nodes we know are the estimate, plus ourselves.
    if (full == 0) return partial + 1;
    // Nodes whose ids share a long prefix with ours (anyone may pick such ids) fill more buckets than
    // 64 bits can count: the estimate then stops at the largest value instead of shifting past them.
    int const shift = std::min(full, 64);
    __int128 const estimate =
        partial < m_bucket_size / 2 ? __int128{m_bucket_size} << shift : (__int128{2} << shift) * partial;
    // With m_bucket_size 8, 8 << 59 still fits, while 8 << 60 is one too large and gets cut to the
    // maximum.
    return static_cast<std::int64_t>(std::min<__int128>(estimate, std::numeric_limits<std::int64_t>::max()));
}

void routing_table::status(session_status& s) const
{
    auto const [live, replacements, confirmed] = size();
    // Values are added, not assigned, so several tables can report into one status.
    s.dht_nodes += live;
    s.dht_node_cache += replacements;
    s.dht_global_nodes += num_global_nodes();
    for (routing_table_node const& b : m_buckets)
        s.dht_routing_table.push_back({int(b.live_nodes.size()), int(b.replacements.size()), 0});
}

void routing_table::status(std::vector<dht_bucket_status>& s) const
{
    // When several tables report in turn, the one with the most buckets is kept; on a tie the
    // later one replaces the earlier.
    if (s.size() > m_buckets.size()) return;
    s.clear();
    for (routing_table_node const& b : m_buckets)
        s.push_back({int(b.live_nodes.size()), int(b.replacements.size()), 0});
}

// Either function may be empty, and its list is then skipped. The callbacks must not add or remove
// nodes, as the lists are being walked.
void routing_table::for_each_node(std::function<void(node_entry const&)> const& live,
                                  std::function<void(node_entry const&)> const& replacement) const
{
    for (routing_table_node const& b : m_buckets)
    {
        if (live)
            for (node_entry const& n : b.live_nodes) live(n);
        if (replacement)
            for (node_entry const& n : b.replacements) replacement(n);
    }
}

// Rebuilds the table around a new id by adding the nodes again, so those that no longer find a
// place are dropped.
void routing_table::update_node_id(node_id const& id)
{
    m_id = id;
    // The nodes are new to the table again; with their addresses left in here,
    // dht_restrict_routing_ips would refuse them as duplicates.
    m_ips.clear();
    table_t old;
    old.swap(m_buckets);
    m_buckets.reserve(30);
    // Live nodes go in first, so replacements cannot take the places ahead of them.
    for (routing_table_node const& b : old)
        for (node_entry const& n : b.live_nodes) add_node(n);
    for (routing_table_node const& b : old)
        for (node_entry const& n : b.replacements) add_node(n);
}

} // namespace quillon::dht
