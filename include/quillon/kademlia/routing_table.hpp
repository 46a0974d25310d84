// The Kademlia buckets of one DHT node: which nodes stay live, which wait as replacements, when a
// bucket splits, and which nodes to return for a target.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "quillon/dht_status.hpp"
#include "quillon/kademlia/dht_clock.hpp"
#include "quillon/kademlia/node_entry.hpp"

namespace quillon {

class settings_interface;
struct session_status;

namespace dht {

class dht_observer;

class routing_table
{
public:
    using bucket_t = std::vector<node_entry>;

    struct routing_table_node
    {
        bucket_t replacements;
        bucket_t live_nodes;
    };
    using table_t = std::vector<routing_table_node>;

    enum add_node_status_t
    {
        failed_to_add,
        node_added,
        need_bucket_split
    };

    // find_node options.
    enum
    {
        // Every live node, not only those without failures.
        include_failed = 1
    };

    // Settings are read on every use. The observer logs and filters; it may be null.
    routing_table(node_id const& id, boost::asio::ip::udp protocol, int bucket_size, settings_interface const& settings,
                  dht_observer* observer, clock_function now = &clock_type::now);

    int bucket_size() const noexcept { return m_bucket_size; }
    // Live capacity of bucket i: the first four are larger under dht_extended_routing_table.
    int bucket_limit(int bucket) const;

    void add_router_node(boost::asio::ip::udp::endpoint const& router) { m_router_nodes.insert(router); }
    std::set<boost::asio::ip::udp::endpoint> const& router_nodes() const noexcept { return m_router_nodes; }

    // True when the entry was added or refreshed.
    bool add_node(node_entry const& e);
    // The node answered a query with this id.
    bool node_seen(node_id const& id, boost::asio::ip::udp::endpoint const& ep, int rtt);
    // Another node mentioned this one; it waits as a replacement until it answers.
    void heard_about(node_id const& id, boost::asio::ip::udp::endpoint const& ep);
    void node_failed(node_id const& id, boost::asio::ip::udp::endpoint const& ep);

    // Up to count (0: K) live nodes near the target, in no particular order.
    void find_node(node_id const& target, std::vector<node_entry>& out, int options, int count = 0);

    // The node to ping next for upkeep, marked queried now.
    std::optional<node_entry> next_refresh();
    // The deepest bucket index that still holds at least K/2 live nodes; -1 for an empty table.
    int depth();
    bool is_full(int bucket) const;
    // Live nodes, replacements and live nodes without failures.
    std::tuple<int, int, int> size() const;
    std::int64_t num_global_nodes() const;
    void status(session_status& s) const;
    // Left unchanged when it already holds more buckets than this table (the largest table wins).
    void status(std::vector<dht_bucket_status>& s) const;
    void for_each_node(std::function<void(node_entry const&)> const& live,
                       std::function<void(node_entry const&)> const& replacement) const;
    // Re-files every node under a new own id.
    void update_node_id(node_id const& id);

    node_id const& id() const noexcept { return m_id; }
    boost::asio::ip::udp protocol() const noexcept { return m_protocol; }
    table_t const& buckets() const noexcept { return m_buckets; }

private:
    struct found_node
    {
        node_entry* entry = nullptr;
        table_t::iterator bucket;
        bucket_t* list = nullptr;
    };

    table_t::iterator find_bucket(node_id const& id);
    found_node find_node(boost::asio::ip::udp::endpoint const& ep);

    add_node_status_t add_node_impl(node_entry e);
    add_node_status_t replace_node_impl(node_entry const& e, bucket_t& list, int bucket_index, int limit, bool last,
                                        bool log);
    void split_bucket();
    void fill_from_replacements(table_t::iterator bucket);
    void remove_entry(bucket_t& list, bucket_t::iterator it);
    void prune_empty_last_bucket();
    void drop_last_bucket();
    void overwrite(node_entry& slot, node_entry const& e);
    bool id_acceptable(node_id const& id, address const& addr) const;
    bool should_log() const;

    dht_observer* m_observer;
    settings_interface const& m_settings;
    clock_function m_now;
    table_t m_buckets;
    node_id m_id;
    boost::asio::ip::udp m_protocol;
    int m_depth = 0;
    std::set<boost::asio::ip::udp::endpoint> m_router_nodes;
    // One address per entry of every list: a node per address, however many ports it has.
    std::unordered_multiset<address> m_ips;
    // find_node's ranking of one bucket (the first 64 bits of each distance), kept to save an
    // allocation per call.
    std::vector<std::pair<std::uint64_t, node_entry const*>> m_candidates;
    int m_bucket_size;
};

} // namespace dht
} // namespace quillon
