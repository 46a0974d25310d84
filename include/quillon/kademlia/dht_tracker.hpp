// The session's DHT: one node per listen socket, the packet filter in front of them, the send path
// with its upload budget, and the timers that drive the nodes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/aux/udp_send_flags.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/error_code.hpp"
#include "quillon/kademlia/dht_state.hpp"
#include "quillon/kademlia/dos_blocker.hpp"
#include "quillon/kademlia/node.hpp"
#include "quillon/kademlia/socket_manager.hpp"

namespace quillon {

class settings_interface;
struct session_status;

namespace aux {
class counters;
}

namespace dht {

class dht_observer;
class dht_storage_interface;

class dht_tracker final : public socket_manager, public std::enable_shared_from_this<dht_tracker>
{
public:
    // The session's send function: socket, destination, bytes, error out, flags.
    using send_fn_t = std::function<void(aux::listen_socket_handle const&, boost::asio::ip::udp::endpoint const&,
                                         std::span<char const>, error_code&, aux::udp_send_flags_t)>;

    // Everything passed by reference outlives the tracker; the state is taken over.
    dht_tracker(dht_observer* observer, boost::asio::io_context& ios, send_fn_t send_fn,
                settings_interface const& settings, aux::counters& counters, dht_storage_interface& storage,
                dht_state&& state, clock_function now = &clock_type::now);
    ~dht_tracker();
    dht_tracker(dht_tracker const&) = delete;
    dht_tracker& operator=(dht_tracker const&) = delete;

    // Bootstraps every node from the saved nodes; f gets each bootstrap's closest nodes.
    void start(nodes_callback const& f);
    void stop();

    void new_socket(aux::listen_socket_handle const& s);
    void delete_socket(aux::listen_socket_handle const& s);
    // The socket's external address changed.
    void update_node_id(aux::listen_socket_handle const& s);

    void add_node(boost::asio::ip::udp::endpoint const& ep);
    void add_router_node(boost::asio::ip::udp::endpoint const& ep);

    void get_peers(sha1_hash const& info_hash, peers_callback f);
    void announce(sha1_hash const& info_hash, int listen_port, announce_flags_t flags, peers_callback f);
    // Asks only the one node of ep's family.
    void sample_infohashes(boost::asio::ip::udp::endpoint const& ep, sha1_hash const& target,
                           sample_infohashes_callback f);

    // One callback for all nodes: the first value found, or nothing once every node gave up.
    void get_immutable_item(sha1_hash const& target, immutable_item_callback f);
    // Each better item as it comes, and the final word once every node is done.
    void get_mutable_item(public_key const& key, mutable_item_callback f, std::string salt = std::string());
    void put_immutable_item(entry const& data, put_immutable_callback f);
    void put_mutable_item(public_key const& key, put_data_callback data_cb, put_mutable_callback f,
                          std::string salt = std::string());

    // The live nodes of the node with this id; empty when no node has it.
    std::vector<std::pair<node_id, boost::asio::ip::udp::endpoint>> live_nodes(node_id const& nid);

    dht_state state() const;
    std::vector<dht_node_status> dht_status();
    void fill_session_status(session_status& s);
    void update_stats_counters(aux::counters& c) const;

    // False when the datagram is no DHT message, true when the DHT took it (dropped ones too).
    bool incoming_packet(aux::listen_socket_handle const& s, boost::asio::ip::udp::endpoint const& ep,
                         std::span<char const> buf);
    // An ICMP-derived receive error: the pending query to ep fails at once.
    void incoming_error(error_code const& ec, boost::asio::ip::udp::endpoint const& ep);

    bool has_quota() override;
    bool send_packet(aux::listen_socket_handle const& s, entry& e, boost::asio::ip::udp::endpoint const& addr) override;

    // The node of that family name ("n4", "n6"); the id is not looked at.
    node* get_node(node_id const& id, std::string const& family_name);

private:
    struct tracker_node
    {
        tracker_node(boost::asio::io_context& ios, aux::listen_socket_handle const& s, socket_manager* sock,
                     settings_interface const& settings, node_id const& nid, dht_observer* observer,
                     aux::counters& counters, get_foreign_node_t get_foreign_node, dht_storage_interface& storage,
                     clock_function const& now);

        node dht;
        boost::asio::steady_timer connection_timer;
    };
    using tracker_nodes_t = std::map<aux::listen_socket_handle, tracker_node>;

    void refresh_key(error_code const& e);
    void refresh_timeout(error_code const& e);
    void connection_timeout(aux::listen_socket_handle const& s, error_code const& e);
    void arm_connection_timer(aux::listen_socket_handle const& s, tracker_node& n, time_duration d);
    void update_storage_node_ids();
    void bootstrap_from_saved(tracker_node& n, nodes_callback const& f);
    bool should_log() const;

    bdecode_node m_msg;
    aux::counters& m_counters;
    dht_storage_interface& m_storage;
    dht_state m_state;
    tracker_nodes_t m_nodes;
    send_fn_t m_send_fn;
    dht_observer* m_log;
    std::vector<char> m_send_buf;
    dos_blocker m_blocker;
    boost::asio::steady_timer m_key_refresh_timer;
    boost::asio::steady_timer m_refresh_timer;
    settings_interface const& m_settings;
    bool m_running = false;
    int m_send_quota;
    time_point m_last_tick;
    clock_function m_now;
    boost::asio::io_context& m_ios;
};

} // namespace dht
} // namespace quillon
