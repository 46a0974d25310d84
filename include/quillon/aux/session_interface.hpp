// The operations through which the rest of the engine reaches the session, on the network thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include "quillon/aux/endpoint_fwd.hpp"
#include "quillon/aux/i2p_lookup_handler.hpp"

#include "quillon/error_code.hpp"
#include "quillon/flags.hpp"
#include "quillon/info_hash.hpp"
#include "quillon/kademlia/announce_flags.hpp"
#include "quillon/partial_piece_info.hpp"
#include "quillon/peer_class_type_filter.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/strong_typedef.hpp"
#include "quillon/time.hpp"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
} // namespace boost::asio

namespace quillon {

class disk_interface;
class peer_connection_interface;
class port_filter;
class settings_pack;
class torrent_handle;

using remove_flags_t = bitfield_flag<std::uint8_t, struct remove_flags_tag>;

namespace dht {
class dht_tracker;
}

namespace aux {

class alert_manager;
class bandwidth_channel;
class bandwidth_manager;
class counters;
class i2p_connection;
class peer_class_pool;
class peer_class_set;
class polymorphic_socket;
class request_callback;
class resolver_interface;
struct web_seed_t;
class session_settings;
class torrent;
class torrent_peer_allocator;
class utp_socket_manager;
struct external_ip;
struct peer_connection_args;
class listen_socket_handle;
struct proxy_settings;
struct tracker_request;

class session_logger
{
public:
    // True when the session_log alert category is enabled.
    virtual bool should_log() const = 0;
    // Posts a log_alert with the formatted text; formats nothing while session_log is off.
    virtual void session_log(char const* fmt, ...) const noexcept __attribute__((format(printf, 2, 3))) = 0;

protected:
    ~session_logger() = default;
};

class session_interface : public session_logger
{
public:
    // The session's torrent lists, by index.
    enum torrent_list_index
    {
        torrent_state_updates,
        torrent_want_tick,
        torrent_want_peers_download,
        torrent_want_peers_finished,
        torrent_want_scrape,
        torrent_downloading_auto_managed,
        torrent_seeding_auto_managed,
        torrent_checking_auto_managed,
        num_torrent_lists
    };
    // The lists' names as torrent logs print them, by index.
    static constexpr char const* torrent_list_names[num_torrent_lists] = {
        "torrent_state_updates",        "torrent_want_tick",
        "torrent_want_peers_download",  "torrent_want_peers_finished",
        "torrent_want_scrape",          "torrent_downloading_auto_managed",
        "torrent_seeding_auto_managed", "torrent_checking_auto_managed"};

    // An external-address report for the listen socket whose local address matches (port ignored).
    virtual void set_external_address(tcp_endpoint const& local_endpoint, boost::asio::ip::address const& ip,
                                      std::uint8_t source_type, boost::asio::ip::address const& source) = 0;
    virtual external_ip external_address() const = 0;

    // Calls from other threads wait here for their done flag, or until the network thread's loop
    // has finished (set under the mutex).
    virtual std::mutex& sync_mutex() noexcept = 0;
    virtual std::condition_variable& sync_cond() noexcept = 0;
    virtual bool loop_finished() const noexcept = 0;
    // False only on a thread other than the one that runs the session's event loop, while that
    // thread runs it. Checked by debug builds where the session's state is entered.
    virtual bool is_network_thread() const noexcept = 0;

    // Jobs queued through it are submitted at the end of the handler that queued them.
    virtual disk_interface& disk_thread() = 0;
    virtual alert_manager& alerts() = 0;
    virtual torrent_peer_allocator& get_peer_allocator() = 0;
    virtual boost::asio::io_context& get_context() = 0;
    virtual resolver_interface& get_resolver() = 0;

    virtual bool has_connection(peer_connection_interface* p) const = 0;
    // The BitTorrent connection of an outgoing attempt, not yet started: the torrent's library does
    // not link the connections' own.
    virtual std::shared_ptr<peer_connection_interface> make_bt_peer_connection(peer_connection_args&& args) = 0;
    // The same for a web seed of the torrent; the entry outlives the connection or is given up by it.
    virtual std::shared_ptr<peer_connection_interface> make_web_peer_connection(peer_connection_args&& args,
                                                                                web_seed_t& seed) = 0;
    virtual void insert_peer(std::shared_ptr<peer_connection_interface> const& c) = 0;

    virtual void remove_torrent(torrent_handle const& h, remove_flags_t options = {}) = 0;
    virtual void remove_torrent_impl(std::shared_ptr<torrent> tptr, remove_flags_t options) = 0;

    virtual port_filter const& get_port_filter() const = 0;
    virtual void ban_ip(boost::asio::ip::address addr) = 0;

    // Whole seconds since the start instant, plus one, at most 65535.
    virtual std::uint16_t session_time() const = 0;
    virtual time_point session_start_time() const = 0;
    virtual bool is_aborted() const = 0;
    virtual int num_uploads() const = 0;
    virtual bool preemptive_unchoke() const = 0;
    virtual void trigger_optimistic_unchoke() noexcept = 0;
    virtual void trigger_unchoke() noexcept = 0;

    virtual std::weak_ptr<torrent> find_torrent(info_hash_t const& info_hash) const = 0;
    virtual std::weak_ptr<torrent> find_disconnect_candidate_torrent() const = 0;
    virtual std::weak_ptr<torrent> delay_load_torrent(sha1_hash const& info_hash, peer_connection_interface* pc) = 0;
    virtual void insert_torrent(info_hash_t const& ih, std::shared_ptr<torrent> const& t) = 0;
    virtual bool update_torrent_info_hash(std::shared_ptr<torrent> const& t, info_hash_t const& old_ih) = 0;
    virtual void set_queue_position(torrent* t, queue_position_t p) = 0;
    virtual int num_torrents() const = 0;

    // Keeps the connection in the lingering list while others still hold it.
    virtual void close_connection(peer_connection_interface* p) noexcept = 0;
    virtual int num_connections() const = 0;

    // Submits the disk jobs queued by the current handler once, from a posted handler. The disk of
    // disk_thread() calls it after every job it queues.
    virtual void deferred_submit_jobs() = 0;

    virtual std::uint16_t listen_port(bool ssl, boost::asio::ip::address const& local_addr) = 0;
    virtual std::uint16_t listen_port() const = 0;
    virtual std::uint16_t ssl_listen_port() const = 0;
    virtual int listen_socket_version() const = 0;
    virtual void for_each_listen_socket(std::function<void(listen_socket_handle)> f) = 0;

    virtual tcp_endpoint bind_outgoing_socket(polymorphic_socket& s, boost::asio::ip::address const& remote_address,
                                              error_code& ec) const = 0;
    virtual bool verify_bound_address(boost::asio::ip::address const& addr, bool utp, error_code& ec) = 0;

    virtual std::vector<std::weak_ptr<torrent>> find_collection(std::string const& collection) const = 0;

    virtual proxy_settings proxy() const = 0;

    virtual i2p_connection* i2p_conn() = 0;
    virtual char const* i2p_session() const = 0;
    virtual std::string const& local_i2p_endpoint() const = 0;
    // Looks an I2P name up through the session's SAM connection.
    virtual void async_i2p_name_lookup(std::string const& name, i2p_lookup_handler handler) = 0;

    virtual void prioritize_connections(std::weak_ptr<torrent> t) = 0;
    virtual void trigger_auto_manage() = 0;
    virtual void apply_settings_pack(std::shared_ptr<settings_pack> pack) = 0;
    virtual session_settings const& settings() const = 0;

    virtual void queue_tracker_request(tracker_request&& req, std::weak_ptr<request_callback> c) = 0;
    // Logs the replies to an aborted torrent's last tracker requests in its stead.
    virtual std::weak_ptr<request_callback> session_tracker_logger() = 0;

    // Puts the classes for the address and socket kind into the set.
    virtual void set_peer_classes(peer_class_set* s, boost::asio::ip::address const& a,
                                  peer_class_type_filter::socket_type_t st) = 0;
    virtual peer_class_pool const& peer_classes() const = 0;
    virtual peer_class_pool& peer_classes() = 0;
    virtual bool ignore_unchoke_slots_set(peer_class_set const& set) const = 0;
    virtual int copy_pertinent_channels(peer_class_set const& set, int channel, bandwidth_channel** dst, int max) = 0;
    virtual int use_quota_overhead(peer_class_set const& set, int amount_down, int amount_up) = 0;
    // The download manager for channel 1, the upload manager for any other.
    virtual bandwidth_manager* get_bandwidth_manager(int channel) = 0;

    virtual void sent_bytes(int bytes_payload, int bytes_protocol) = 0;
    virtual void received_bytes(int bytes_payload, int bytes_protocol) = 0;
    virtual void trancieve_ip_packet(int bytes, bool ipv6) = 0;
    virtual void sent_syn(bool ipv6) = 0;
    virtual void received_synack(bool ipv6) = 0;

    // One of the eight torrent lists, 0-7.
    virtual std::vector<torrent*>& torrent_list(int i) = 0;

    virtual bool has_lsd() const = 0;
    virtual void announce_lsd(sha1_hash const& ih, int port) = 0;
    virtual void prioritize_lsd(std::weak_ptr<torrent> t) = 0;

    virtual aux::utp_socket_manager* utp_socket_manager() = 0;
    virtual void inc_boost_connections() = 0;
    // Scratch records torrents reuse when they list their download queue, so the list allocates once.
    virtual std::vector<block_info>& block_info_storage() = 0;
    virtual aux::utp_socket_manager* ssl_utp_socket_manager() = 0;
    virtual boost::asio::ssl::context& ssl_ctx() = 0;

    virtual torrent* find_encrypted_torrent(sha1_hash const& info_hash, sha1_hash const& xor_mask) = 0;
    virtual bool has_listen_sockets() const = 0;

    virtual void add_dht_node(udp_endpoint const& n) = 0;
    virtual bool has_dht() const = 0;
    // Announces the 20-byte hash to the DHT; `done` gets the peers found, unless the DHT stops first.
    virtual void dht_announce(sha1_hash const& info_hash, int port, dht::announce_flags_t flags,
                              std::function<void(std::vector<tcp_endpoint> const&)> done) = 0;
    virtual int external_udp_port(boost::asio::ip::address const& local_address) const = 0;
    virtual quillon::dht::dht_tracker* dht() = 0;
    virtual void prioritize_dht(std::weak_ptr<torrent> t) = 0;

    virtual counters& stats_counters() = 0;
    // Socket buffer size histograms.
    virtual void received_buffer(int size) = 0;
    virtual void sent_buffer(int size) = 0;

    virtual ~session_interface() = default;
};

} // namespace aux
} // namespace quillon

// Builds with thread checks (Debug, and the ThreadSanitizer build, optimised as it is) stop when the
// session's network thread does not run the code; elsewhere the check and its argument compile to
// nothing.
#ifdef QUILLON_THREAD_CHECKS
#include <cstdio>
#include <cstdlib>
namespace quillon::aux {
[[noreturn]] inline void network_thread_check_failed(char const* check, char const* file, int line) noexcept
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, check);
    std::abort();
}
} // namespace quillon::aux
#define QUILLON_ASSERT_NETWORK_THREAD(ses)                                                                             \
    ((ses).is_network_thread()                                                                                         \
         ? static_cast<void>(0)                                                                                        \
         : ::quillon::aux::network_thread_check_failed("(" #ses ").is_network_thread()", __FILE__, __LINE__))
#else
#define QUILLON_ASSERT_NETWORK_THREAD(ses) static_cast<void>(0)
#endif
