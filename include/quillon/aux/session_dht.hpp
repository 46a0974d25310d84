// The session's DHT: the running DHT with its storage, the state it starts from, the routers and
// nodes it bootstraps from, the host's DHT operations and the pace of the torrents' announces.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quillon/aux/announce_pacer.hpp"
#include "quillon/aux/endpoint_fwd.hpp"
#include "quillon/aux/listen_socket.hpp"
#include "quillon/aux/session_part_host.hpp"
#include "quillon/aux/udp_send_flags.hpp"
#include "quillon/entry.hpp"
#include "quillon/error_code.hpp"
#include "quillon/kademlia/announce_flags.hpp"
#include "quillon/kademlia/dht_observer.hpp"
#include "quillon/kademlia/dht_state.hpp"
#include "quillon/kademlia/dht_storage.hpp"
#include "quillon/kademlia/item.hpp"
#include "quillon/session_handle.hpp"
#include "quillon/sha1_hash.hpp"

namespace quillon {

namespace dht {
class dht_tracker;
}

namespace aux {

class session_interface;
class torrent;

// What the DHT needs of the session beyond session_interface: an observer for the DHT's reports,
// the listen sockets its nodes run on and their datagrams out, and the torrents whose announces it
// paces, in the registry's order.
class session_dht_host : public session_part_host, public dht::dht_observer
{
public:
    virtual std::vector<std::shared_ptr<listen_socket_t>> const& listen_sockets() const noexcept = 0;
    virtual std::vector<std::shared_ptr<torrent>> const& torrents() const noexcept = 0;
    virtual void send_udp_packet_listen(listen_socket_handle const& sock, boost::asio::ip::udp::endpoint const& ep,
                                        std::span<char const> p, error_code& ec, udp_send_flags_t flags) = 0;

protected:
    ~session_dht_host() = default;
};

// Owned by the session and touched only on the network thread; its asynchronous work keeps the
// session alive, or holds it weakly where the answer may be dropped.
class session_dht
{
public:
    session_dht(session_interface& ses, session_dht_host& host, boost::asio::io_context& ios);
    ~session_dht();
    session_dht(session_dht const&) = delete;
    session_dht& operator=(session_dht const&) = delete;

    void set_dht_state(dht::dht_state&& state) { m_dht_state = std::move(state); }
    void set_dht_storage(dht::dht_storage_constructor_type sc) { m_dht_storage_constructor = std::move(sc); }

    // The actions of enable_dht and dht_bootstrap_nodes.
    void update_dht();
    void update_dht_bootstrap_nodes();
    // Resolves a DHT node's host name; its addresses go to the DHT, or wait for it to start.
    void add_dht_node_name(std::pair<std::string, int> const& node);
    // One more router lookup the DHT's start waits for.
    void add_dht_router(std::pair<std::string, int> const& node);
    // To the DHT, or kept (at most 200) for its next start.
    void add_dht_node(boost::asio::ip::udp::endpoint const& n);
    // (Re)starts the DHT unless it is off, router lookups are outstanding or the session aborts.
    void start_dht();
    // Loads a saved state into the DHT and (re)starts it; nothing more when the state does not decode.
    void start_dht(entry const& startup_state);
    void stop_dht();

    // Null while no DHT runs.
    dht::dht_tracker* dht() const noexcept { return m_dht.get(); }
    // The DHT's current state; an empty state while no DHT runs.
    dht::dht_state dht_state() const;
    std::vector<boost::asio::ip::udp::endpoint> const& dht_router_nodes() const noexcept { return m_dht_router_nodes; }
    std::vector<boost::asio::ip::udp::endpoint> const& pending_dht_nodes() const noexcept { return m_dht_nodes; }
    int outstanding_router_lookups() const noexcept { return m_outstanding_router_lookups; }

    // A listen socket opened or closed: a running DHT gets or drops its node.
    void socket_opened(std::shared_ptr<listen_socket_t> const& ls);
    void socket_closed(std::shared_ptr<listen_socket_t> const& ls);

    // Announce pacing: the timer, the torrents queued to go first, and the rest in turn.
    void update_dht_announce_interval();
    void prioritize_dht(std::weak_ptr<torrent> t);
    bool announce_interval_outdated(int num_torrents) const noexcept
    {
        return m_dht && m_announces.interval_outdated(num_torrents);
    }
    void torrent_removed(std::size_t num_torrents) noexcept { m_announces.torrent_removed(num_torrents); }
    void cancel_announces() noexcept { m_announces.cancel(); }

    // The host's DHT operations: without a DHT they do nothing and post nothing.
    void dht_get_immutable_item(sha1_hash const& target);
    void dht_get_mutable_item(dht::public_key const& key, std::string const& salt);
    void dht_put_immutable_item(entry const& data, sha1_hash const& target);
    void dht_put_mutable_item(dht::public_key const& key, session_handle::dht_put_callback cb, std::string const& salt);
    void dht_get_peers(sha1_hash const& info_hash);
    void dht_announce(sha1_hash const& info_hash, int port, dht::announce_flags_t flags);
    void dht_live_nodes(sha1_hash const& nid);
    void dht_sample_infohashes(boost::asio::ip::udp::endpoint const& ep, sha1_hash const& target);
    // A torrent's announce, which answers to the torrent.
    void dht_announce(sha1_hash const& info_hash, int port, dht::announce_flags_t flags,
                      std::function<void(std::vector<tcp_endpoint> const&)> done);

private:
    void on_dht_name_lookup(error_code const& ec, std::vector<boost::asio::ip::address> const& addresses, int port);
    void on_dht_router_name_lookup(error_code const& ec, std::vector<boost::asio::ip::address> const& addresses,
                                   int port);
    void post_dht_error(error_code const& ec);
    auto announce_handler();
    void on_dht_announce(error_code const& ec);

    session_interface& m_ses;
    session_dht_host& m_host;
    dht::dht_state m_dht_state;
    dht::dht_storage_constructor_type m_dht_storage_constructor = dht::dht_default_storage_constructor;
    // Made anew with every start; declared before the DHT, which refers to it, so released after it.
    std::unique_ptr<dht::dht_storage_interface> m_dht_storage;
    std::shared_ptr<dht::dht_tracker> m_dht;
    // Resolved bootstrap routers, kept for every later start.
    std::vector<boost::asio::ip::udp::endpoint> m_dht_router_nodes;
    // Handed to the DHT when it starts; at most 200.
    std::vector<boost::asio::ip::udp::endpoint> m_dht_nodes;
    // The DHT starts once the last of these lookups is done.
    int m_outstanding_router_lookups = 0;
    announce_pacer<torrent> m_announces;
};

} // namespace aux
} // namespace quillon
