// One DHT node, bound to one listen socket: it answers queries, keeps its routing table fresh,
// and starts the lookups the session asks for (peers, announces, items, samples).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/dht_status.hpp"
#include "quillon/hasher.hpp"
#include "quillon/kademlia/announce_flags.hpp"
#include "quillon/kademlia/dht_clock.hpp"
#include "quillon/kademlia/item.hpp"
#include "quillon/kademlia/node_entry.hpp"
#include "quillon/kademlia/node_id.hpp"
#include "quillon/kademlia/routing_table.hpp"
#include "quillon/kademlia/rpc_manager.hpp"

namespace quillon {

class entry;
class settings_interface;
struct session_status;

namespace aux {
class counters;
}

namespace dht {

class dht_observer;
class dht_storage_interface;
class socket_manager;
class traversal_algorithm;
struct msg;

// The address family a node serves: its name in "want" and the key of its node lists.
struct protocol_descriptor
{
    boost::asio::ip::udp protocol;
    char const* family_name;
    char const* nodes_key;
};

// What the DHT reports of one node.
struct dht_node_status
{
    node_id our_id;
    boost::asio::ip::udp::endpoint local_endpoint;
    std::vector<dht_bucket_status> table;
    std::vector<dht_lookup> requests;
};

class node;

// The node of another address family, by family name ("n4" or "n6"); null when there is none.
using get_foreign_node_t = std::function<node*(node_id const&, std::string const&)>;

// Closest nodes that answered a lookup, with the write token each handed out.
using nodes_with_tokens = std::vector<std::pair<node_entry, std::string>>;
using nodes_callback = std::function<void(nodes_with_tokens const&)>;
using peers_callback = std::function<void(std::vector<boost::asio::ip::tcp::endpoint> const&)>;
using immutable_item_callback = std::function<void(item const&)>;
// authoritative: the lookup is over and this is its last word.
using mutable_item_callback = std::function<void(item const&, bool authoritative)>;
using put_immutable_callback = std::function<void(int num_stored)>;
using put_mutable_callback = std::function<void(item const&, int num_stored)>;
// Fills in value, sequence number and signature of the item to store.
using put_data_callback = std::function<void(item&)>;
using sample_infohashes_callback =
    std::function<void(node_id const&, time_duration interval, int num, std::vector<sha1_hash> samples,
                       std::vector<std::pair<sha1_hash, boost::asio::ip::udp::endpoint>> nodes)>;

class node
{
public:
    // An id of all zeros makes the node pick one. Throws std::out_of_range ("unknown protocol") for a
    // socket of neither family. Everything passed in outlives the node.
    node(aux::listen_socket_handle const& sock, socket_manager* sock_man, settings_interface const& settings,
         node_id const& nid, dht_observer* observer, aux::counters& counters, get_foreign_node_t get_foreign_node,
         dht_storage_interface& storage, clock_function now = &clock_type::now);
    node(node const&) = delete;
    node& operator=(node const&) = delete;
    ~node();

    // Incoming traffic: every decoded datagram of every socket; s is where it arrived.
    void incoming(aux::listen_socket_handle const& s, msg const& m);
    void incoming_request(msg const& m, entry& e);
    void unreachable(boost::asio::ip::udp::endpoint const& ep);

    // Write tokens.
    std::string generate_token(address const& addr, sha1_hash const& info_hash) const;
    bool verify_token(std::string_view token, sha1_hash const& info_hash,
                      boost::asio::ip::udp::endpoint const& addr) const;
    void new_write_key();
    void write_nodes_entries(sha1_hash const& info_hash, bdecode_node const& want, entry& r);

    // Learning nodes.
    void add_node(boost::asio::ip::udp::endpoint const& ep);
    void add_router_node(boost::asio::ip::udp::endpoint const& router);
    void bootstrap(std::vector<boost::asio::ip::udp::endpoint> const& nodes, nodes_callback f);
    void send_single_request(boost::asio::ip::udp::endpoint const& ep, int bucket, node_id const& id);

    // Operations.
    void announce(sha1_hash const& info_hash, int listen_port, announce_flags_t flags, peers_callback f);
    void get_peers(sha1_hash const& info_hash, peers_callback dcallback, nodes_callback ncallback,
                   announce_flags_t flags);
    void get_item(sha1_hash const& target, immutable_item_callback f);
    void get_item(public_key const& pk, std::string const& salt, mutable_item_callback f);
    void put_item(sha1_hash const& target, entry const& data, put_immutable_callback f);
    void put_item(public_key const& pk, std::string const& salt, put_mutable_callback f, put_data_callback data_cb);
    void sample_infohashes(boost::asio::ip::udp::endpoint const& ep, sha1_hash const& target,
                           sample_infohashes_callback f);

    // Timers: every 5 s, and per node when the returned delay has passed.
    void tick();
    time_duration connection_timeout();
    // The external address changed: a new id unless the current one still fits it.
    void update_node_id();

    void status(session_status& s);
    dht_node_status status();
    // Allocated observers, live nodes, replacement nodes.
    std::tuple<int, int, int> size() const;

    int search_branching() const;
    node_id const& nid() const noexcept { return m_id; }
    routing_table& table() noexcept { return m_table; }
    routing_table const& table() const noexcept { return m_table; }
    rpc_manager& rpc() noexcept { return m_rpc; }
    settings_interface const& settings() const noexcept { return m_settings; }
    aux::counters& stats_counters() const noexcept { return m_counters; }
    dht_observer* observer() const noexcept { return m_observer; }
    protocol_descriptor const& protocol() const noexcept { return *m_protocol; }
    clock_function const& clock() const noexcept { return m_now; }
    aux::listen_socket_handle const& get_listen_socket() const noexcept { return m_sock; }

    // The running lookups add and remove themselves; like the rest of the node, only on the network
    // thread, so the list needs no lock.
    void add_traversal_algorithm(traversal_algorithm* a);
    void remove_traversal_algorithm(traversal_algorithm* a);
    std::uint32_t next_lookup_number() noexcept { return m_lookup_number++; }

private:
    void announce_to(sha1_hash const& info_hash, int listen_port, announce_flags_t flags,
                     nodes_with_tokens const& nodes);
    void incoming_error(msg const& m);
    bool should_log() const;

    settings_interface const& m_settings;
    std::set<traversal_algorithm*> m_running_requests;
    node_id m_id;
    routing_table m_table;
    rpc_manager m_rpc;
    aux::listen_socket_handle m_sock;
    socket_manager* m_sock_man;
    get_foreign_node_t m_get_foreign_node;
    dht_observer* m_observer;
    protocol_descriptor const* m_protocol;
    clock_function m_now;
    time_point m_last_tracker_tick;
    time_point m_last_self_refresh = time_point::min();
    std::array<char, 4> m_secret[2];
    // Write tokens are made and checked on every get_peers, get, announce and put: one context.
    mutable hasher m_token_hasher;
    aux::counters& m_counters;
    dht_storage_interface& m_storage;
    std::uint32_t m_lookup_number = 0;
};

// A compact node list: each node's id, address and port, back to back.
void write_nodes_entry(entry& r, std::vector<node_entry> const& nodes);

} // namespace dht
} // namespace quillon
