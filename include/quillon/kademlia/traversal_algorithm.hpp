// An iterative DHT lookup: candidates ordered by distance to a target, a bounded number of
// requests in flight, done when the K closest live nodes have answered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "quillon/dht_status.hpp"
#include "quillon/flags.hpp"
#include "quillon/kademlia/node_id.hpp"

namespace quillon {

class bdecode_node;

namespace dht {

class node;
class observer;
struct msg;
using observer_ptr = std::shared_ptr<observer>;
using observer_flags_t = bitfield_flag<std::uint8_t, struct observer_flags_tag>;

using traversal_flags_t = bitfield_flag<std::uint8_t, struct traversal_flags_tag>;

class traversal_algorithm : public std::enable_shared_from_this<traversal_algorithm>
{
public:
    // A failure that is only a short timeout: the request may still be answered.
    static constexpr traversal_flags_t short_timeout{1};

    // The most candidates a lookup keeps.
    static constexpr int max_results = 100;

    traversal_algorithm(node& dht_node, node_id const& target);
    traversal_algorithm(traversal_algorithm const&) = delete;
    traversal_algorithm& operator=(traversal_algorithm const&) = delete;
    // Leaves the node's set of running lookups.
    virtual ~traversal_algorithm();

    virtual char const* name() const;
    virtual void start();
    virtual void done();

    void add_entry(node_id const& id, boost::asio::ip::udp::endpoint const& addr, observer_flags_t flags);
    // True when the lookup is complete.
    bool add_requests();

    // A request was answered.
    virtual void finished(observer_ptr o);
    // A request timed out, for good unless flags hold short_timeout.
    virtual void failed(observer_ptr o, traversal_flags_t flags = {});
    // The observer's node id changed: its place among the results is no longer right.
    virtual void resort_result(observer* o);

    void status(dht_lookup& l) const;
    // True when the session's IP filter blocks the endpoint's address for the DHT.
    bool is_blocked(boost::asio::ip::udp::endpoint const& ep) const;

    node& get_node() const noexcept { return m_node; }
    // The lookup's number in log lines.
    std::uint32_t id() const noexcept { return m_id; }
    node_id const& target() const noexcept { return m_target; }
    bool is_done() const noexcept { return m_done; }
    int invoke_count() const noexcept { return m_invoke_count; }
    int branch_factor() const noexcept { return m_branch_factor; }
    // Set when the RPC manager went away with requests of this lookup pending.
    bool aborted() const noexcept { return m_abort; }
    void abort() noexcept { m_abort = true; }

protected:
    virtual observer_ptr new_observer(boost::asio::ip::udp::endpoint const& ep, node_id const& id);
    virtual bool invoke(observer_ptr o);

    // Puts the lookup among the node's running ones (under the node's mutex).
    void register_lookup();
    int num_responses() const noexcept { return m_responses; }
    int num_timeouts() const noexcept { return m_timeouts; }
    bool should_log() const;

    node& m_node;
    std::vector<observer_ptr> m_results;
    node_id m_target;
    std::int8_t m_invoke_count = 0;
    std::int8_t m_branch_factor = 3;
    // The head of m_results sorted by distance to the target.
    std::int8_t m_sorted_results = 0;
    std::int16_t m_responses = 0;
    std::int16_t m_timeouts = 0;
    bool m_done = false;

private:
    void log_timeout(observer const& o, char const* prefix) const;
    std::vector<observer_ptr>::iterator sorted_position(node_id const& id);

    bool m_abort = false;
    std::uint32_t m_id;
    std::set<std::uint32_t> m_peer4_prefixes;
    std::set<std::uint64_t> m_peer6_prefixes;
};

// Calls f for every compact entry of the node list under key ("nodes" or "nodes6"); a trailing
// part shorter than one entry is ignored.
void traverse_nodes_list(std::string_view key, boost::asio::ip::udp family, bdecode_node const& r,
                         std::function<void(node_endpoint const&)> const& f);

} // namespace dht
} // namespace quillon
