// The public face of a session: a weak reference whose operations run on the network thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillon/add_torrent_params.hpp"
#include "quillon/alert.hpp"
#include "quillon/entry.hpp"
#include "quillon/aux/proxy_settings.hpp"
#include "quillon/error_code.hpp"
#include "quillon/flags.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/kademlia/announce_flags.hpp"
#include "quillon/kademlia/dht_settings.hpp"
#include "quillon/pe_settings.hpp"
#include "quillon/portmap.hpp"
#include "quillon/peer_class.hpp"
#include "quillon/peer_class_type_filter.hpp"
#include "quillon/session_params.hpp"
#include "quillon/session_status.hpp"
#include "quillon/session_types.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/storage_mode.hpp"
#include "quillon/time.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_status.hpp"

namespace quillon {

class alert;
class torrent_info;

using remove_flags_t = bitfield_flag<std::uint8_t, struct remove_flags_tag>;

namespace aux {
class session_impl;
}

class session_handle
{
public:
    session_handle() = default;
    explicit session_handle(std::weak_ptr<aux::session_impl> impl) : m_impl(std::move(impl)) {}

    // The built-in peer classes, made in this order at start-up.
    static constexpr peer_class_t global_peer_class_id = 0;
    static constexpr peer_class_t tcp_peer_class_id = 1;
    static constexpr peer_class_t local_peer_class_id = 2;

    // What remove_torrent deletes besides the torrent: its files, its part file.
    static constexpr remove_flags_t delete_files{0x01};
    static constexpr remove_flags_t delete_partfile{0x02};

    // True while the session lives.
    bool is_valid() const noexcept { return !m_impl.expired(); }

    // Every operation below throws system_error with errors::invalid_session_handle once the
    // session is gone.

    void pause();
    void resume();
    bool is_paused() const;

    // The alerts of the current generation, in posting order; the pointers stay valid until the
    // next call. Runs on the calling thread and never waits for the network thread.
    void pop_alerts(std::vector<alert*>* alerts);
    // Called on the posting thread whenever the queue gets its first alert; empty removes it.
    void set_alert_notify(std::function<void()> const& fun);

    // Settings. apply_settings returns at once; the pack's changes take effect on the network
    // thread, running the update action of every setting that changed.
    void apply_settings(settings_pack const& pack);
    void apply_settings(settings_pack&& pack);
    // Every setting's current value.
    settings_pack get_settings() const;

    // Saved state, selected by save_state_flags. The saved settings are those that differ from
    // their defaults, proxy_username and proxy_password among them, in clear text: the host
    // keeps the state safe.
    session_params session_state(save_state_flags_t flags = save_state_flags_t::all()) const;
    // Legacy form: a dictionary with "settings", "dht" and the plugins' keys.
    void save_state(entry& e, save_state_flags_t flags = save_state_flags_t::all()) const;
    // Also reads the older "proxy" (with save_proxy) and "encryption" dictionaries; user_agent
    // and peer_fingerprint in "settings" are ignored. Anything but a dictionary is ignored.
    void load_state(bdecode_node const& e, save_state_flags_t flags = save_state_flags_t::all());
    dht::dht_settings get_dht_settings() const;
    void set_dht_settings(dht::dht_settings const& settings);

    // Waits at most max_wait for an alert; returns a placeholder alert (type -1, "dummy") while
    // alerts are pending, null otherwise, removing nothing. Runs on the calling thread.
    alert* wait_for_alert(time_duration max_wait);
    // One session_stats_header_alert for the session's first call, then a session_stats_alert.
    void post_session_stats();
    // One dht_stats_alert per DHT node; without a DHT one with empty lists, a zero id, 0.0.0.0:0.
    void post_dht_stats();
    session_status status() const;
    void set_alert_mask(alert_category_t mask);
    // Sets the queue limit without the alert_queue_size action; returns the previous limit.
    int set_alert_queue_size_limit(int limit);

    // Adds a torrent and returns its handle (the existing one for a torrent already in the session,
    // unless `duplicate_is_error` is set). Throws system_error: errors::invalid_save_path for an
    // empty save path, before anything happens, and the error add_torrent_alert reports.
    torrent_handle add_torrent(add_torrent_params&& params);
    torrent_handle add_torrent(add_torrent_params const& params);
    // As add_torrent, the error going to `ec` (the empty save path still throws).
    torrent_handle add_torrent(add_torrent_params&& params, error_code& ec);
    torrent_handle add_torrent(add_torrent_params const& params, error_code& ec);
    // Returns at once; the outcome comes as add_torrent_alert. A relative save path is taken
    // from the current directory.
    void async_add_torrent(add_torrent_params&& params);
    void async_add_torrent(add_torrent_params const& params);
    // Legacy: a copy of `ti` saved to `save_path`, with bencoded resume data unless undefined.
    torrent_handle add_torrent(torrent_info const& ti, std::string const& save_path, entry const& resume_data = {},
                               storage_mode_t storage_mode = storage_mode_sparse, bool paused = false);
    // Every torrent of the session but those being removed, in the session's order.
    std::vector<torrent_handle> get_torrents() const;
    // The status of every torrent (those being removed aside) that `pred` accepts, in the session's
    // order. `pred` runs on the network thread; what it throws is thrown here, and an empty
    // predicate throws std::bad_function_call.
    std::vector<torrent_status> get_torrent_status(std::function<bool(torrent_status const&)> const& pred,
                                                   status_flags_t flags = {}) const;
    // Each record read again from its torrent; a record whose torrent is gone stays as it was.
    void refresh_torrent_status(std::vector<torrent_status>* ret, status_flags_t flags = {}) const;
    // One state_update_alert with the status of every torrent subscribed to updates
    // (torrent_flags::update_subscribe) that changed since the last post; returns at once.
    void post_torrent_updates(status_flags_t flags = status_flags_t::all());

    // Removes the torrent (and with `options` its files); returns at once. A handle whose torrent
    // is gone throws system_error with errors::invalid_torrent_handle here, on the caller's thread.
    void remove_torrent(torrent_handle const& h, remove_flags_t options = {});
    // The torrent with this v1 or v2 info-hash; an invalid handle when there is none.
    torrent_handle find_torrent(sha1_hash const& info_hash) const;
    torrent_handle find_torrent(sha256_hash const& info_hash) const;

    // Peer classes: an id of a class that does not exist is ignored by delete and set, and reads
    // as a record with an empty label and zeros.
    peer_class_t create_peer_class(char const* label);
    void delete_peer_class(peer_class_t cid);
    peer_class_info get_peer_class(peer_class_t cid) const;
    void set_peer_class(peer_class_t cid, peer_class_info const& pci);
    // A mask of class ids (bit i = class i) by remote address, then per socket kind.
    void set_peer_class_filter(ip_filter const& f);
    void set_peer_class_type_filter(peer_class_type_filter const& f);
    // The session's IP filter, given to every torrent.
    ip_filter get_ip_filter() const;
    void set_ip_filter(ip_filter f);

    bool is_dht_running() const;

    // The DHT's nodes and items. A node or router is a host name or address and a port, resolved
    // on the network thread. The lookups and stores below need a running DHT node; without one they
    // post nothing and call nothing back.
    void add_dht_node(std::pair<std::string, int> const& node);
    // Legacy: a router joins the dht_bootstrap_nodes setting.
    void add_dht_router(std::pair<std::string, int> const& node);
    void dht_get_item(sha1_hash const& target);
    void dht_get_item(std::array<char, 32> key, std::string salt = std::string());
    // Returns the target of the immutable item: the SHA-1 of its bencoded form.
    sha1_hash dht_put_item(entry data);
    // `cb` gets the item's current value, the signature to fill, the sequence number to update and
    // the salt, on the network thread.
    using dht_put_callback = std::function<void(entry&, std::array<char, 64>&, std::int64_t&, std::string const&)>;
    void dht_put_item(std::array<char, 32> key, dht_put_callback cb, std::string salt = std::string());
    void dht_get_peers(sha1_hash const& info_hash);
    void dht_announce(sha1_hash const& info_hash, int port = 0, dht::announce_flags_t flags = {});
    void dht_live_nodes(sha1_hash const& nid);
    void dht_sample_infohashes(aux::udp_endpoint const& ep, sha1_hash const& target);
    // Legacy: the saved DHT state, and starting the DHT from one.
    entry dht_state() const;
    void start_dht(entry const& startup_state);

    // A session plugin that gives every torrent added from now on the plugin `ext` makes for it.
    void add_extension(torrent_extension_factory ext);

    // A newly generated peer id from the current peer_fingerprint.
    sha1_hash id() const;

    // Listening: whether any listen socket is open; the TCP port of the first plain (or TLS)
    // socket that accepts connections, 0 when none (TLS: also while peers go through a proxy).
    bool is_listening() const;
    unsigned short listen_port() const;
    unsigned short ssl_listen_port() const;
    // Reconciles the listen sockets with the settings; reopen_map_ports remaps every socket's ports.
    using reopen_network_flags_t = bitfield_flag<std::uint8_t, struct reopen_network_flags_tag>;
    static constexpr reopen_network_flags_t reopen_map_ports{0x01};
    void reopen_network_sockets(reopen_network_flags_t options = reopen_map_ports);
    // Without UPnP and NAT-PMP clients no socket maps anything: the list is empty.
    std::vector<port_mapping_t> add_port_mapping(portmap_protocol t, int external_port, int local_port);
    void delete_port_mapping(port_mapping_t handle);

    // Legacy: listen on the interface (an IP address, "0.0.0.0" when null or empty) at the range's
    // first port, retrying up to last - first further ports. A bad address goes to ec and
    // changes nothing. listen_reuse_address has no effect.
    using listen_on_flags_t = bitfield_flag<std::uint8_t, struct listen_on_flag_tag>;
    static constexpr listen_on_flags_t listen_reuse_address{0x01};
    static constexpr listen_on_flags_t listen_no_system_port{0x02};
    void listen_on(std::pair<int, int> const& port_range, error_code& ec, char const* net_interface = nullptr,
                   listen_on_flags_t flags = {});

    // Legacy setters and getters, carried by settings. The rate getters read the limits of the
    // global and local peer classes (0 when the class is gone).
    void set_upload_rate_limit(int bytes_per_second);
    int upload_rate_limit() const;
    void set_download_rate_limit(int bytes_per_second);
    int download_rate_limit() const;
    void set_local_upload_rate_limit(int bytes_per_second);
    int local_upload_rate_limit() const;
    void set_local_download_rate_limit(int bytes_per_second);
    int local_download_rate_limit() const;
    void set_max_uploads(int limit);
    void set_max_connections(int limit);
    int max_connections() const;
    int num_connections() const;
    void set_pe_settings(pe_settings const& settings);
    pe_settings get_pe_settings() const;
    // All four proxies are one: the proxy settings.
    void set_proxy(aux::proxy_settings const& s);
    void set_peer_proxy(aux::proxy_settings const& s);
    aux::proxy_settings proxy() const;
    aux::proxy_settings peer_proxy() const;
    aux::proxy_settings dht_proxy() const;
    aux::proxy_settings web_seed_proxy() const;
    // Only whether trackers go through the proxy: any type but none.
    void set_tracker_proxy(aux::proxy_settings const& s);
    // A default record while trackers bypass the proxy.
    aux::proxy_settings tracker_proxy() const;
    void set_i2p_proxy(aux::proxy_settings const& s);
    aux::proxy_settings i2p_proxy() const;
    // The id's 20 bytes become the peer_fingerprint setting.
    void set_peer_id(sha1_hash const& id);
    void start_upnp();
    void stop_upnp();
    void start_natpmp();
    void stop_natpmp();
    void start_lsd();
    void stop_lsd();
    void start_dht();
    void stop_dht();

    // The three ways a call reaches the network thread. `f` is invoked with the session_impl
    // first (a member pointer or any callable), then the arguments. Made on the network thread,
    // every form runs `f` at once; otherwise it is queued.
    //
    // Returns at once; an exception from `f` becomes a session_error_alert.
    template <typename Fun, typename... Args>
    void async_call(Fun f, Args&&... a) const;
    // Returns once `f` has run; its exception is rethrown here.
    template <typename Fun, typename... Args>
    void sync_call(Fun f, Args&&... a) const;
    // As sync_call, returning what `f` returns.
    template <typename Fun, typename... Args>
    auto sync_call_ret(Fun f, Args&&... a) const;
    // Bodies: quillon/impl/session_handle.hpp.

protected:
    // Throws errors::invalid_session_handle when the session is gone.
    std::shared_ptr<aux::session_impl> lock_impl() const;
    // The same for a call that takes a lock of the session's on the caller's thread; also throws in
    // a forked child, where a thread of the parent may have held that lock at the fork, for good.
    std::shared_ptr<aux::session_impl> lock_impl_here() const;

    std::weak_ptr<aux::session_impl> m_impl;
};

} // namespace quillon
