// The engine behind a session: all of its state, owned and touched by the network thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quillon/add_torrent_params.hpp"
#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/allocating_handler.hpp"
#include "quillon/aux/bandwidth_manager.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/enum_net.hpp"
#include "quillon/aux/error_handler_interface.hpp"
#include "quillon/aux/fork_stamp.hpp"
#include "quillon/aux/interface_lists.hpp"
#include "quillon/aux/ip_change_notifier.hpp"
#include "quillon/aux/listen_socket.hpp"
#include "quillon/aux/lsd_callback.hpp"
#include "quillon/aux/peer_class.hpp"
#include "quillon/aux/peer_connector.hpp"
#include "quillon/aux/portmap_callback.hpp"
#include "quillon/aux/resolver.hpp"
#include "quillon/aux/session_dht.hpp"
#include "quillon/aux/session_i2p.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_lsd.hpp"
#include "quillon/aux/submitting_disk.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/settings_update_interface.hpp"
#include "quillon/aux/ssl.hpp"
#include "quillon/aux/stat_channel.hpp"
#include "quillon/aux/torrent_peer_allocator.hpp"
#include "quillon/aux/torrent_registry.hpp"
#include "quillon/aux/tracker_logger.hpp"
#include "quillon/aux/tracker_manager.hpp"
#include "quillon/aux/utp_socket_manager.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/flags.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/kademlia/dht_observer.hpp"
#include "quillon/kademlia/dht_state.hpp"
#include "quillon/kademlia/dht_storage.hpp"
#include "quillon/peer_class_type_filter.hpp"
#include "quillon/session_handle.hpp"
#include "quillon/session_params.hpp"
#include "quillon/session_status.hpp"
#include "quillon/torrent_handle.hpp"

namespace quillon {

class plugin;

namespace aux {

// 10000: the files the process may keep open, from which the connection limit follows.
int max_open_files();

// Names the calling thread (the kernel keeps the first 15 bytes).
void set_thread_name(char const* name);

// The TCP class's limit in one direction under peer-proportional mixed mode: 0 (unlimited) without
// uTP transfers or with fewer than 5 transfers in all; else rate * max(tcp, 1) * 4 / (tcp + utp),
// at least `floor`, at most 2147483646.
int mixed_mode_limit(std::int64_t rate, int tcp, int utp, int floor);

// Seconds until the next automatic scrape when n torrents want one.
int auto_scrape_delay(int interval, int min_interval, int n);

// The peers turnover takes from a torrent: num_peers * percent / 100, at least 1, at most the
// torrent's connect candidates.
int turnover_count(int num_peers, int percent, int connect_candidates);

// How many connections each torrent closes so that `num_connections` comes down to `limit`: each
// torrent keeps a fair share of the limit, and what small torrents leave unused goes to the others.
// `peers` holds each torrent's connection count, in registry order.
std::vector<int> connections_to_close(std::vector<int> const& peers, int limit, int num_connections);

// What adding a torrent came to: whether it made a new torrent, the info-hashes it settled on, and
// the torrent (the existing one for a duplicate; null on failure).
struct add_torrent_result
{
    bool is_new = false;
    info_hash_t info_hashes;
    std::shared_ptr<torrent> t;
};

// The mappers remap_ports runs.
using remap_port_mask_t = bitfield_flag<std::uint8_t, struct remap_port_mask_tag>;
inline constexpr remap_port_mask_t remap_natpmp{1};
inline constexpr remap_port_mask_t remap_upnp{2};
inline constexpr remap_port_mask_t remap_natpmp_and_upnp{3};

class session_impl : public session_interface,
                     public session_dht_host,
                     public portmap_callback,
                     public session_lsd_host,
                     public session_i2p_host,
                     public error_handler_interface,
                     public settings_update_interface,
                     public std::enable_shared_from_this<session_impl>
{
public:
    using enum stat_channel_index;

    session_impl(boost::asio::io_context& ios, settings_pack const& pack, disk_io_constructor_type disk_io,
                 session_flags_t flags);
    ~session_impl() override;
    session_impl(session_impl const&) = delete;
    session_impl& operator=(session_impl const&) = delete;

    // On the constructing thread, before the network thread runs; ends by posting init.
    void start_session();
    // The first stage of the shutdown, once; the second follows when no closed connection lingers.
    void abort() noexcept;
    void abort_stage2() noexcept;
    // Runs abort on the network thread: at once when called there, else queued.
    void dispatch_abort();

    void add_ses_extension(std::shared_ptr<plugin> ext);
    // The DHT, its routers, nodes and state, and the host's DHT operations belong to session_dht.
    void set_dht_state(dht::dht_state&& state) { m_session_dht.set_dht_state(std::move(state)); }
    void set_dht_storage(dht::dht_storage_constructor_type sc) { m_session_dht.set_dht_storage(std::move(sc)); }
    void add_dht_node_name(std::pair<std::string, int> const& node) { m_session_dht.add_dht_node_name(node); }
    void add_dht_router(std::pair<std::string, int> const& node) { m_session_dht.add_dht_router(node); }
    void start_dht() { m_session_dht.start_dht(); }
    // The deprecated start turns enable_dht on first.
    void start_dht(entry const& startup_state)
    {
        m_settings.set_bool(settings_pack::enable_dht, true);
        m_session_dht.start_dht(startup_state);
    }
    void stop_dht() { m_session_dht.stop_dht(); }
    dht::dht_state dht_state() const { return m_session_dht.dht_state(); }
    std::vector<boost::asio::ip::udp::endpoint> const& dht_router_nodes() const noexcept
    {
        return m_session_dht.dht_router_nodes();
    }
    int outstanding_router_lookups() const noexcept { return m_session_dht.outstanding_router_lookups(); }
    void dht_get_immutable_item(sha1_hash const& target) { m_session_dht.dht_get_immutable_item(target); }
    void dht_get_mutable_item(dht::public_key const& key, std::string const& salt)
    {
        m_session_dht.dht_get_mutable_item(key, salt);
    }
    void dht_put_immutable_item(entry const& data, sha1_hash const& target)
    {
        m_session_dht.dht_put_immutable_item(data, target);
    }
    void dht_put_mutable_item(dht::public_key const& key, session_handle::dht_put_callback cb, std::string const& salt)
    {
        m_session_dht.dht_put_mutable_item(key, std::move(cb), salt);
    }
    void dht_get_peers(sha1_hash const& info_hash) { m_session_dht.dht_get_peers(info_hash); }
    void dht_announce(sha1_hash const& info_hash, int port, dht::announce_flags_t flags)
    {
        m_session_dht.dht_announce(info_hash, port, flags);
    }
    void dht_live_nodes(sha1_hash const& nid) { m_session_dht.dht_live_nodes(nid); }
    void dht_sample_infohashes(boost::asio::ip::udp::endpoint const& ep, sha1_hash const& target)
    {
        m_session_dht.dht_sample_infohashes(ep, target);
    }
    // Every torrent is handed the new filter, which it applies to its peers.
    void set_ip_filter(std::shared_ptr<quillon::ip_filter> f);
    // The session's filter, made empty (everything allowed) when there is none yet.
    quillon::ip_filter const& get_ip_filter();
    // Null until a filter is set or an address banned.
    std::shared_ptr<quillon::ip_filter> const& session_ip_filter() const noexcept { return m_ip_filter; }
    // Peer classes by id. Ids of classes that do not exist are ignored, and read as an empty
    // record; a class goes once its last reference is dropped.
    peer_class_t create_peer_class(char const* label);
    void delete_peer_class(peer_class_t id);
    peer_class_info get_peer_class(peer_class_t id) const;
    void set_peer_class(peer_class_t id, peer_class_info const& info);
    // Which classes a connection joins: a mask by remote address, then by socket kind.
    void set_peer_class_filter(quillon::ip_filter const& f);
    void set_peer_class_type_filter(peer_class_type_filter const& f);
    // Local networks to the local class, everything else to the global class; off: all global.
    void init_peer_class_filter(bool unlimited_local);

    void pause();
    void resume();
    bool is_paused() const noexcept { return m_paused; }

    // Adding torrents. add_torrent posts add_torrent_alert whatever happens (and
    // torrent_added_alert for a torrent it returns); the error says why no torrent came.
    torrent_handle add_torrent(add_torrent_params&& params, error_code& ec);
    // The host learns the outcome only from the alerts.
    void async_add_torrent(std::unique_ptr<add_torrent_params> params);
    // Checks and construction without alerts; `params` is parsed, filled and moved into the torrent.
    add_torrent_result add_torrent_impl(add_torrent_params& params, error_code& ec);
    // The torrents of the registry not being aborted, in registry order.
    std::vector<torrent_handle> get_torrents() const;

    // Status. Posts one state_update_alert, empty or not, with the torrents of the state-update
    // list, which it empties.
    void post_torrent_updates(status_flags_t flags);
    // Appends the status of every torrent not being aborted that `pred` accepts.
    void get_torrent_status(std::vector<torrent_status>* ret, std::function<bool(torrent_status const&)> const& pred,
                            status_flags_t flags) const;
    void refresh_torrent_status(std::vector<torrent_status>* ret, status_flags_t flags) const;

    // Settings: stores what the pack changes, runs each changed setting's action once, then
    // validates, repairs, and reopens or re-parses the listen interfaces.
    void apply_settings_pack(settings_pack const& pack);
    // Logs values outside their valid ranges and keeps them.
    void validate_settings();
    // Replaces invalid encryption and seed-choking values, running no action.
    void sanitize_settings();
    // Every setting's current value.
    settings_pack get_settings() const;
    // Stores the limit without its action; returns the queue's previous limit.
    int set_alert_queue_size_limit(int limit);

    // Alerts and statistics. Called on the host's thread: waits only for the alert queue and
    // returns the dummy alert while alerts are pending, else null.
    alert* wait_for_alert(time_duration max_wait);
    void post_session_stats();
    void post_dht_stats();
    session_status status() const;

    // Saved state. Settings are saved when they differ from their defaults, proxy_username and
    // proxy_password among them, in clear text: the host keeps the state safe.
    void save_state(entry& e, save_state_flags_t flags) const;
    void load_state(bdecode_node const& e, save_state_flags_t flags);
    session_params session_state(save_state_flags_t flags) const;
    dht::dht_settings get_dht_settings() const;
    void set_dht_settings(dht::dht_settings const& s);

    // Runs a member on the network thread; an exception posts session_error_alert and pauses.
    template <typename Fun, typename... Args>
    void wrap(Fun f, Args&&... a);

    // An exception thrown by work a handle posted: a session_error_alert, whatever the mask.
    void post_session_error(std::exception_ptr e) noexcept;

    // What session_dht, session_lsd and session_i2p need beyond session_interface.
    std::shared_ptr<session_interface> shared_session() override { return shared_from_this(); }
    std::weak_ptr<session_interface> weak_session() override { return weak_from_this(); }
    void handler_failed(std::exception_ptr e) override;
    std::vector<std::shared_ptr<torrent>> const& torrents() const noexcept override { return m_torrents.torrents(); }

    // The tick: every tick_interval ms, or 100 ms while aborting. Only the timer calls it, so
    // that one wait is pending at a time; cancelling the timer runs a tick at once.
    void on_tick(error_code const& e);
    boost::asio::steady_timer& tick_timer() noexcept { return m_timer; }

    // Synchronous calls wait here for their done flag or for the loop to finish.
    std::mutex& sync_mutex() noexcept override { return m_sync_mutex; }
    std::condition_variable& sync_cond() noexcept override { return m_sync_cond; }
    // Set under the sync mutex when the network thread's loop has returned. In a forked child no
    // thread runs the parent's loop: a call there fails instead of waiting for ever.
    bool loop_finished() const noexcept override
    {
        return m_loop_finished.load(std::memory_order_acquire) || inherited();
    }
    // True in a child forked since the session was made.
    bool inherited() const noexcept { return m_fork_stamp.inherited(); }
    void mark_loop_finished();
    bool is_network_thread() const noexcept override;
    // Expires when the engine's destruction is complete, on whichever thread it ran.
    std::weak_ptr<void> lifetime() const noexcept { return m_lifetime; }

    peer_class_t global_peer_class() const noexcept { return m_global_class; }
    peer_class_t tcp_peer_class() const noexcept { return m_tcp_peer_class; }
    peer_class_t local_peer_class() const noexcept { return m_local_peer_class; }
    peer_class_type_filter const& get_peer_class_type_filter() const noexcept { return m_peer_class_type_filter; }
    stat_channel const& stat(stat_channel_index i) const noexcept { return m_stat[i]; }
    // For TLS torrents, both directions: it checks no certificate itself.
    boost::asio::ssl::context& peer_ssl_ctx() noexcept { return m_peer_ssl_ctx; }
    std::size_t num_lingering_connections() const noexcept { return m_undead_peers.size(); }
    std::vector<boost::asio::ip::udp::endpoint> const& pending_dht_nodes() const noexcept
    {
        return m_session_dht.pending_dht_nodes();
    }
    // The torrents by info-hash, in the array the announce pacers walk.
    torrent_registry const& registry() const noexcept { return m_torrents; }
    std::vector<std::shared_ptr<plugin>> const& extensions() const noexcept { return m_ses_extensions; }
    int auto_scrape_countdown() const noexcept { return m_auto_scrape_time_scaler; }
    // Seconds until the tick runs the auto-manager.
    int auto_manage_countdown() const noexcept { return m_auto_manage_time_scaler; }
    // One run of the auto-manager: which auto-managed torrents check, download and seed. The tick
    // runs it, or a trigger soon after an event that may change the outcome.
    void recalculate_auto_managed_torrents();
    // The unchoke passes over every connection, which the tick runs when their countdowns run out.
    // The regular pass hands out the upload slots; the optimistic pass gives a few choked peers a
    // turn.
    void recalculate_unchoke_slots();
    void recalculate_optimistic_unchoke_slots();
    // Seconds until the tick runs the regular and the optimistic unchoke pass.
    int unchoke_countdown() const noexcept { return m_unchoke_time_scaler; }
    int optimistic_unchoke_countdown() const noexcept { return m_optimistic_unchoke_time_scaler; }
    int peer_turnover_countdown() const noexcept { return m_peer_turnover_countdown; }

    // session_interface
    bool should_log() const override;
    void session_log(char const* fmt, ...) const noexcept override __attribute__((format(printf, 2, 3)));
    void set_external_address(boost::asio::ip::tcp::endpoint const& local_endpoint, boost::asio::ip::address const& ip,
                              std::uint8_t source_type, boost::asio::ip::address const& source) override;
    external_ip external_address() const override;
    disk_interface& disk_thread() override { return m_submitting_disk; }
    alert_manager& alerts() override { return m_alerts; }
    torrent_peer_allocator& get_peer_allocator() override { return m_peer_allocator; }
    boost::asio::io_context& get_context() override { return m_io_context; }
    resolver_interface& get_resolver() override { return m_host_resolver; }
    bool has_connection(peer_connection_interface* p) const override;
    std::shared_ptr<peer_connection_interface> make_bt_peer_connection(peer_connection_args&& args) override;
    std::shared_ptr<peer_connection_interface> make_web_peer_connection(peer_connection_args&& args,
                                                                        web_seed_t& seed) override;
    void insert_peer(std::shared_ptr<peer_connection_interface> const& c) override;
    void remove_torrent(torrent_handle const& h, remove_flags_t options) override;
    void remove_torrent_impl(std::shared_ptr<torrent> tptr, remove_flags_t options) override;
    port_filter const& get_port_filter() const override { return m_port_filter; }
    void set_port_filter(port_filter const& f) { m_port_filter = f; }
    void ban_ip(boost::asio::ip::address addr) override;
    std::uint16_t session_time() const override;
    time_point session_start_time() const override { return m_created; }
    // Moving the start back brings the 16-bit session time's wrap near, for a test.
    void set_session_start_time(time_point t) noexcept { m_created = t; }
    bool is_aborted() const override { return m_abort; }
    int num_uploads() const override;
    bool preemptive_unchoke() const override;
    void trigger_optimistic_unchoke() noexcept override { m_optimistic_unchoke_time_scaler = 0; }
    void trigger_unchoke() noexcept override { m_unchoke_time_scaler = 0; }
    std::weak_ptr<torrent> find_torrent(info_hash_t const& info_hash) const override;
    // find_torrent as a handle; empty when no torrent answers.
    torrent_handle find_torrent_handle(info_hash_t const& info_hash) const;
    std::weak_ptr<torrent> find_disconnect_candidate_torrent() const override;
    std::weak_ptr<torrent> delay_load_torrent(sha1_hash const& info_hash, peer_connection_interface* pc) override;
    void insert_torrent(info_hash_t const& ih, std::shared_ptr<torrent> const& t) override;
    bool update_torrent_info_hash(std::shared_ptr<torrent> const& t, info_hash_t const& old_ih) override;
    void set_queue_position(torrent* t, queue_position_t p) override;
    int num_torrents() const override { return int(m_torrents.size()); }
    void close_connection(peer_connection_interface* p) noexcept override;
    int num_connections() const override { return int(m_connections.size()); }
    void deferred_submit_jobs() override;
    std::uint16_t listen_port(bool ssl, boost::asio::ip::address const& local_addr) override;
    std::uint16_t listen_port() const override;
    std::uint16_t ssl_listen_port() const override;
    int listen_socket_version() const override { return m_listen_socket_version; }
    void for_each_listen_socket(std::function<void(listen_socket_handle)> f) override;
    boost::asio::ip::tcp::endpoint bind_outgoing_socket(polymorphic_socket& s,
                                                        boost::asio::ip::address const& remote_address,
                                                        error_code& ec) const override;
    bool verify_bound_address(boost::asio::ip::address const& addr, bool utp, error_code& ec) override;
    std::vector<std::weak_ptr<torrent>> find_collection(std::string const& collection) const override;
    proxy_settings proxy() const override;
    // The I2P bridge, its reconnection schedule and its accept stream belong to session_i2p.
    i2p_connection* i2p_conn() override { return m_session_i2p.i2p_conn(); }
    char const* i2p_session() const override { return m_session_i2p.i2p_session(); }
    std::string const& local_i2p_endpoint() const override { return m_session_i2p.local_i2p_endpoint(); }
    void async_i2p_name_lookup(std::string const& name, i2p_lookup_handler handler) override
    {
        m_session_i2p.async_i2p_name_lookup(name, std::move(handler));
    }
    proxy_settings proxy_settings_for_i2p() const { return m_session_i2p.proxy_settings_for_i2p(); }
    void set_i2p_retry_unit(std::chrono::steady_clock::duration unit) noexcept
    {
        m_session_i2p.set_i2p_retry_unit(unit);
    }
    void prioritize_connections(std::weak_ptr<torrent> t) override;
    void apply_settings_pack(std::shared_ptr<settings_pack> pack) override;
    session_settings const& settings() const override { return m_settings; }
    void queue_tracker_request(tracker_request&& req, std::weak_ptr<request_callback> c) override;
    std::weak_ptr<request_callback> session_tracker_logger() override { return m_tracker_logger; }
    void set_peer_classes(peer_class_set* s, boost::asio::ip::address const& a,
                          peer_class_type_filter::socket_type_t st) override;
    peer_class_pool const& peer_classes() const override { return m_classes; }
    peer_class_pool& peer_classes() override { return m_classes; }
    bool ignore_unchoke_slots_set(peer_class_set const& set) const override;
    int copy_pertinent_channels(peer_class_set const& set, int channel, bandwidth_channel** dst, int max) override;
    int use_quota_overhead(peer_class_set const& set, int amount_down, int amount_up) override;
    bandwidth_manager* get_bandwidth_manager(int channel) override;
    void sent_bytes(int bytes_payload, int bytes_protocol) override;
    void received_bytes(int bytes_payload, int bytes_protocol) override;
    void trancieve_ip_packet(int bytes, bool ipv6) override;
    void sent_syn(bool ipv6) override;
    void received_synack(bool ipv6) override;
    std::vector<torrent*>& torrent_list(int i) override { return m_torrent_lists[i]; }
    bool has_lsd() const override { return m_session_lsd.has_lsd(); }
    void announce_lsd(sha1_hash const& ih, int port) override { m_session_lsd.announce_lsd(ih, port); }
    void prioritize_lsd(std::weak_ptr<torrent> t) override { m_session_lsd.prioritize_lsd(std::move(t)); }
    aux::utp_socket_manager* utp_socket_manager() override { return &m_utp_socket_manager; }
    void inc_boost_connections() override;
    std::vector<block_info>& block_info_storage() override { return m_block_info_storage; }
    aux::utp_socket_manager* ssl_utp_socket_manager() override { return &m_ssl_utp_socket_manager; }
    boost::asio::ssl::context& ssl_ctx() override { return *m_ssl_ctx; }
    torrent* find_encrypted_torrent(sha1_hash const& info_hash, sha1_hash const& xor_mask) override;
    bool has_listen_sockets() const override { return !m_listen_sockets.empty(); }
    void add_dht_node(boost::asio::ip::udp::endpoint const& n) override { m_session_dht.add_dht_node(n); }
    bool has_dht() const override { return m_session_dht.dht() != nullptr; }
    void dht_announce(sha1_hash const& info_hash, int port, dht::announce_flags_t flags,
                      std::function<void(std::vector<tcp_endpoint> const&)> done) override
    {
        m_session_dht.dht_announce(info_hash, port, flags, std::move(done));
    }
    int external_udp_port(boost::asio::ip::address const& local_address) const override;
    quillon::dht::dht_tracker* dht() override { return m_session_dht.dht(); }
    void prioritize_dht(std::weak_ptr<torrent> t) override { m_session_dht.prioritize_dht(std::move(t)); }
    counters& stats_counters() override { return m_stats_counters; }
    void received_buffer(int size) override;
    void sent_buffer(int size) override;

    // Incoming connections. Every door (acceptors, uTP managers) ends here: the socket is refused,
    // or becomes a connection without a torrent that finds its torrent through the peer's handshake.
    void incoming_connection(polymorphic_socket s) override;
    // session_i2p's control connection completion, retry schedule and accept stream.
    void on_i2p_open(error_code const& ec) { m_session_i2p.on_i2p_open(ec); }
    void schedule_i2p_reconnect() { m_session_i2p.schedule_i2p_reconnect(); }
    void check_i2p_connection() { m_session_i2p.check_i2p_connection(); }
    void open_new_incoming_i2p_connection() { m_session_i2p.open_new_incoming_i2p_connection(); }
    bool i2p_accept_pending() const noexcept { return m_session_i2p.i2p_accept_pending(); }
    // TLS server handshakes still running.
    std::size_t num_pending_ssl_handshakes() const noexcept { return m_pending_ssl_sockets.size(); }
    // The open connections, in no particular order.
    auto const& connections() const noexcept { return m_connections; }

    // Listen sockets. Opens the sockets of one endpoint; never null, incomplete when ec is set.
    std::shared_ptr<listen_socket_t> setup_listener(listen_endpoint const& ep, error_code& ec);
    std::vector<std::shared_ptr<listen_socket_t>> const& listen_sockets() const noexcept override
    {
        return m_listen_sockets;
    }
    // Opens what the settings ask for and closes what they no longer ask for.
    void reopen_listen_sockets(bool map_ports);
    // An address change (or the notifier's error): reconcile the listen sockets and wait again.
    void on_ip_change(error_code const& ec);
    bool has_ip_notifier() const noexcept { return m_ip_notifier != nullptr; }
    // The listen-socket form of the external-address vote.
    void set_external_address(std::shared_ptr<listen_socket_t> const& ls, boost::asio::ip::address const& ip,
                              std::uint8_t source_type, boost::asio::ip::address const& source);
    // What follows a vote that changed a socket's external address.
    void external_address_changed(listen_socket_t& ls, boost::asio::ip::address const& ip, std::uint8_t source_type,
                                  boost::asio::ip::address const& source);
    std::uint16_t ssl_listen_port(listen_socket_t const* ls) const;
    // What only the session knows of a tracker request: the port to announce and the TLS context.
    void complete_tracker_request(tracker_request& req);

    // Datagrams out through a listen socket's UDP socket; bad descriptor once the socket is gone.
    // A send that would block arranges to wake the socket's uTP manager once it is writable.
    void send_udp_packet(std::weak_ptr<utp_socket_interface> const& sock, boost::asio::ip::udp::endpoint const& ep,
                         std::span<char const> p, error_code& ec, udp_send_flags_t flags);
    // Returns how many of the datagrams went out.
    int send_udp_packets(std::weak_ptr<utp_socket_interface> const& sock, boost::asio::ip::udp::endpoint const& ep,
                         std::span<std::span<char const> const> datagrams, error_code& ec, udp_send_flags_t flags);
    void send_udp_packet_hostname(std::weak_ptr<utp_socket_interface> const& sock, char const* hostname, int port,
                                  std::span<char const> p, error_code& ec, udp_send_flags_t flags);
    void send_udp_packet_listen(listen_socket_handle const& sock, boost::asio::ip::udp::endpoint const& ep,
                                std::span<char const> p, error_code& ec, udp_send_flags_t flags) override;
    void send_udp_packet_hostname_listen(listen_socket_handle const& sock, char const* hostname, int port,
                                         std::span<char const> p, error_code& ec, udp_send_flags_t flags);

    // dht_observer
    bool should_log(module_t m) const override;
    void log(module_t m, char const* fmt, ...) override __attribute__((format(printf, 3, 4)));
    void log_packet(message_direction_t dir, std::span<char const> pkt,
                    boost::asio::ip::udp::endpoint const& node) override;
    void set_external_address(listen_socket_handle const& iface, boost::asio::ip::address const& addr,
                              boost::asio::ip::address const& source) override;
    int get_listen_port(bool ssl, listen_socket_handle const& s) override;
    void get_peers(sha1_hash const& info_hash) override;
    void outgoing_get_peers(sha1_hash const& target, sha1_hash const& sent_target,
                            boost::asio::ip::udp::endpoint const& ep) override;
    void announce(sha1_hash const& info_hash, boost::asio::ip::address const& addr, int port) override;
    bool on_dht_request(std::string_view query, boost::asio::ip::udp::endpoint const& source,
                        bdecode_node const& message, entry& response) override;
    quillon::ip_filter const* ip_filter() const override { return m_ip_filter.get(); }

    // Port mapping per listen socket.
    void start_natpmp(std::shared_ptr<listen_socket_t> const& ls);
    void stop_natpmp();
    void start_upnp(std::shared_ptr<listen_socket_t> const& ls);
    void stop_upnp();
    // Deletes, then maps again, the socket's TCP and UDP ports with the mappers of mask.
    void remap_ports(remap_port_mask_t mask, listen_socket_t& ls);
    // The host's own mapping on every listen socket: the mappers' indices, socket by socket.
    std::vector<port_mapping_t> add_port_mapping(portmap_protocol protocol, int external_port, int local_port);
    void delete_port_mapping(port_mapping_t mapping);

    // Local service discovery per listen socket, and its announce timer, belong to session_lsd.
    void start_lsd() { m_session_lsd.start_lsd(); }
    void stop_lsd() { m_session_lsd.stop_lsd(); }
    void update_lsd_announce_interval() { m_session_lsd.update_lsd_announce_interval(); }

    // portmap_callback
    void on_port_mapping(port_mapping_t mapping, boost::asio::ip::address const& ip, int port,
                         portmap_protocol protocol, error_code const& ec, portmap_transport transport,
                         listen_socket_handle const& ls) override;
    bool should_log_portmap() const override;
    void log_portmap(portmap_transport transport, char const* msg, listen_socket_handle const& ls) const override;

    // lsd_callback
    void on_lsd_peer(boost::asio::ip::tcp::endpoint const& peer, sha1_hash const& info_hash) override
    {
        m_session_lsd.on_lsd_peer(peer, info_hash);
    }
    bool should_log_lsd() const override { return m_session_lsd.should_log_lsd(); }
    void log_lsd(char const* msg) const override { m_session_lsd.log_lsd(msg); }

    // error_handler_interface: log, then abort the session.
    void on_exception(std::exception const& e) noexcept override;
    void on_error(error_code const& ec) noexcept override;

    // settings_update_interface; trigger_auto_manage is also the engine's operation.
#define QUILLON_OVERRIDE_UPDATE_ACTION(name) void name() override;
    QUILLON_SETTING_UPDATE_ACTIONS(QUILLON_OVERRIDE_UPDATE_ACTION)
#undef QUILLON_OVERRIDE_UPDATE_ACTION

private:
    void init();
    // The current second's rates summed over the three channels of each direction.
    int upload_rate() const;
    int download_rate() const;
    void try_connect_more_peers();
    // The session as the unchoke passes see it.
    struct unchoke_view;
    void close_listen_socket(listen_socket_t& ls);
    // One accept in flight per acceptor; each completion starts the next unless accepting must stop.
    void async_accept(std::shared_ptr<boost::asio::ip::tcp::acceptor> const& listener, std::uint8_t ssl);
    void on_accept_connection(boost::asio::ip::tcp::socket s, error_code const& ec,
                              std::weak_ptr<boost::asio::ip::tcp::acceptor> const& listener, std::uint8_t ssl);
    // Out of file descriptors: lower the connection limit and close one connection of the busiest torrent.
    void make_room_for_descriptors(error_code const& ec);
    // TLS sockets, over TCP or uTP, shake hands before admission.
    void on_incoming_utp_ssl(polymorphic_socket s);
    void start_ssl_handshake(std::unique_ptr<polymorphic_socket> s);
    void ssl_handshake(error_code const& ec, polymorphic_socket* s);
    // OpenSSL's server-name callback on the peer context: a TLS peer names its torrent by 40 hex
    // digits of the info-hash, and its handshake goes on with that torrent's context.
    static int on_server_name(ssl::connection* c, int* alert, void* session);
    // The largest connection-limit factor of the classes a connection from there would join; 100
    // when none sets one.
    int connection_limit_factor(boost::asio::ip::address const& a, peer_class_type_filter::socket_type_t st) const;
    std::uint32_t peer_class_mask(boost::asio::ip::address const& a, peer_class_type_filter::socket_type_t st) const;
    // Bind the acceptor (or the UDP socket) of a new listen socket, retrying on the next ports.
    template <typename Socket, typename Endpoint>
    void bind_with_retries(Socket& sock, Endpoint& ep, int& retries, std::string const& device, char const* what,
                           error_code& ec);
    void apply_socket_buffer_sizes(listen_socket_t& ls, error_code& ec);
    // The listen socket's UDP socket goes through the proxy the settings name (or none).
    void set_udp_proxy(listen_socket_t& ls);
    void start_udp_read(std::shared_ptr<listen_socket_t> const& ls, std::shared_ptr<session_udp_socket> const& udp,
                        bool first);
    void on_udp_packet(std::weak_ptr<session_udp_socket> const& udp, std::weak_ptr<listen_socket_t> const& ls,
                       std::uint8_t ssl, error_code const& ec);
    bool proxied_peers() const;
    template <typename Send>
    void send_through(listen_socket_t* ls, error_code& ec, Send const& send);
    void on_udp_writeable(std::weak_ptr<session_udp_socket> const& udp, error_code const& ec);
    void update_mixed_mode_limits();
    // Peers that have not found their torrent in time, and TLS peers still shaking hands, go.
    void disconnect_handshake_timeouts(time_point now);
    // Every torrent that wants the once-a-second tick gets it.
    void tick_torrents(int elapsed_ms);
    void warn_about_ip_overhead();
    void auto_scrape();
    void peer_turnover();
    void close_bandwidth_and_disk() noexcept;
    // Every torrent aborting would leave the queue in turn, renumbering those behind: at shutdown
    // the queue is emptied at once instead.
    void empty_download_queue() noexcept;

    // Orders owning pointers by the address they hold, so that a plain pointer finds its owner.
    template <typename Ptr>
    struct by_address
    {
        using is_transparent = void;
        using element = typename Ptr::element_type;
        bool operator()(Ptr const& a, Ptr const& b) const { return a.get() < b.get(); }
        bool operator()(Ptr const& a, element const* b) const { return a.get() < b; }
        bool operator()(element const* a, Ptr const& b) const { return a < b.get(); }
    };

    // A closed connection still held elsewhere.
    using connection_ptr = std::shared_ptr<peer_connection_interface>;
    using connection_less = by_address<connection_ptr>;

    // Declared first, so released last: expired once every other member is gone.
    std::shared_ptr<int> const m_lifetime = std::make_shared<int>();

    std::mutex m_sync_mutex;
    std::condition_variable m_sync_cond;
    std::atomic<bool> m_loop_finished{false};
    fork_stamp const m_fork_stamp;
    // The thread that ran init, until the loop has finished; none before and after, when the host's
    // thread builds and tears down the session.
    std::atomic<std::thread::id> m_network_thread{};

    session_settings m_settings;
    std::array<std::vector<torrent*>, num_torrent_lists> m_torrent_lists;
    peer_class_pool m_classes;
    counters m_stats_counters;
    torrent_peer_allocator m_peer_allocator;
    boost::asio::io_context& m_io_context;
    // For trackers and web seeds; shared with the tracker requests that carry it.
    std::shared_ptr<boost::asio::ssl::context> const m_ssl_ctx;
    // For TLS torrents, both directions.
    boost::asio::ssl::context m_peer_ssl_ctx;
    // Logging from const members posts too.
    mutable alert_manager m_alerts;
    std::unique_ptr<disk_interface> m_disk_thread;
    // What torrents and connections queue disk jobs through.
    submitting_disk m_submitting_disk{*m_disk_thread, *this};
    bandwidth_manager m_download_rate{1};
    bandwidth_manager m_upload_rate{0};
    peer_class_t m_global_class = 0;
    peer_class_t m_tcp_peer_class = 0;
    peer_class_t m_local_peer_class = 0;
    resolver m_host_resolver;
    tracker_manager m_tracker_manager;
    // Requests hold their callback weakly: the logger lives as long as the session.
    std::shared_ptr<tracker_logger> m_tracker_logger = std::make_shared<tracker_logger>(*this);
    torrent_registry m_torrents;
    // Queue position = index; each torrent stores its own too.
    std::vector<torrent*> m_download_queue;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::set<connection_ptr, connection_less> m_connections;
    // Incoming TLS sockets whose server handshake runs, by address (the handshake's completion finds
    // its socket so), with when the handshake started.
    struct pending_ssl_socket
    {
        std::unique_ptr<polymorphic_socket> socket;
        time_point started;
    };
    std::map<polymorphic_socket const*, pending_ssl_socket> m_pending_ssl_sockets;
    quillon::ip_filter m_peer_class_filter;
    peer_class_type_filter m_peer_class_type_filter;
    port_filter m_port_filter;
    std::shared_ptr<quillon::ip_filter> m_ip_filter;

    int m_unchoke_time_scaler = 0;
    int m_optimistic_unchoke_time_scaler = 0;
    int m_auto_manage_time_scaler = 0;
    int m_peer_turnover_countdown = 90;
    int m_auto_scrape_time_scaler = 180;
    int m_next_scrape_torrent = 0;

    std::array<stat_channel, num_stat_channels> m_stat;
    int m_peak_up_rate = 0;

    time_point m_created;
    time_point m_last_tick;
    time_point m_last_second_tick;
    time_point m_last_choke;
    time_point m_last_auto_manage;

    session_dht m_session_dht;

    aux::utp_socket_manager m_utp_socket_manager;
    aux::utp_socket_manager m_ssl_utp_socket_manager;

    session_i2p m_session_i2p;

    boost::asio::steady_timer m_timer;
    // Room for the whole pending wait operation, not just the handler: re-arming allocates nothing.
    handler_storage<160> m_tick_handler_storage;
    handler_storage<64> m_abort_handler_storage;
    handler_storage<64> m_submit_handler_storage;

    std::vector<std::shared_ptr<plugin>> m_ses_extensions;
    std::vector<std::shared_ptr<plugin>> m_ses_extensions_optimistic_unchoke;
    std::vector<std::shared_ptr<plugin>> m_ses_extensions_tick;
    std::vector<std::shared_ptr<plugin>> m_ses_extensions_dht_request;
    std::vector<std::shared_ptr<plugin>> m_ses_extensions_unknown_torrent;

    bool m_abort = false;
    bool m_paused;
    bool m_auto_manage_requested = false;
    bool m_auto_manage_pending = false;
    bool m_deferred_submit_disk_jobs = false;
    // Set once the start has run every setting's action; before, an ssl_listen of 0 is no change.
    bool m_started_settings = false;
    int m_listen_socket_version = 0;
    std::vector<std::shared_ptr<listen_socket_t>> m_listen_sockets;
    std::vector<listen_interface_entry> m_listen_interfaces;
    // Present while enable_ip_notifier is on.
    std::unique_ptr<ip_change_notifier> m_ip_notifier;
    // The last interface list read successfully.
    std::vector<ip_interface> m_net_interfaces;
    // Outgoing connections bind to these in turn: address literals or device names.
    std::vector<std::string> m_outgoing_interfaces;
    // Cursors that binding an outgoing socket moves on.
    mutable std::uint8_t m_outgoing_interface_index = 0;
    mutable int m_next_outgoing_port = 0;
    // The per-second connect pass, its boost credit and prioritised torrents.
    peer_connector<torrent> m_peer_connector;
    std::vector<block_info> m_block_info_storage;

    session_lsd m_session_lsd;

    // Closed connections other owners still hold; released by the tick once they are the last.
    std::vector<connection_ptr> m_undead_peers;

    // What wait_for_alert hands out: type -1, "dummy", no message, no category; never queued.
    class legacy_dummy_alert final : public alert
    {
    public:
        int type() const noexcept override { return -1; }
        char const* what() const noexcept override { return "dummy"; }
        std::string message() const override { return {}; }
        alert_category_t category() const noexcept override { return {}; }
    };
    legacy_dummy_alert m_legacy_dummy_alert;
    bool m_stats_header_posted = false;
};

template <typename Fun, typename... Args>
void session_impl::wrap(Fun f, Args&&... a)
{
    try
    {
        std::invoke(f, *this, std::forward<Args>(a)...);
    }
    catch (...)
    {
        handler_failed(std::current_exception());
    }
}

} // namespace aux
} // namespace quillon
