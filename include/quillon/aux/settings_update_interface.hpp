// The session operations that settings name as their update actions.
#pragma once

namespace quillon::aux {

// Every update action, once, in the order the settings table first names it.
#define QUILLON_SETTING_UPDATE_ACTIONS(X)                                                                              \
    X(update_user_agent)                                                                                               \
    X(update_outgoing_interfaces)                                                                                      \
    X(update_listen_interfaces)                                                                                        \
    X(update_proxy)                                                                                                    \
    X(update_i2p_bridge)                                                                                               \
    X(update_dht_bootstrap_nodes)                                                                                      \
    X(update_max_failcount)                                                                                            \
    X(update_connection_speed)                                                                                         \
    X(update_peer_dscp)                                                                                                \
    X(trigger_auto_manage)                                                                                             \
    X(update_socket_buffer_size)                                                                                       \
    X(update_dht_announce_interval)                                                                                    \
    X(update_upload_rate_limit)                                                                                        \
    X(update_download_rate_limit)                                                                                      \
    X(update_local_upload_rate_limit)                                                                                  \
    X(update_local_download_rate_limit)                                                                                \
    X(update_dht_upload_rate_limit)                                                                                    \
    X(update_unchoke_slots_limit)                                                                                      \
    X(update_connections_limit)                                                                                        \
    X(update_alert_queue_size)                                                                                         \
    X(update_disk_threads)                                                                                             \
    X(update_ssl_listen)                                                                                               \
    X(update_alert_mask)                                                                                               \
    X(update_resolver_cache_timeout)                                                                                   \
    X(update_ignore_limits_on_local_network)                                                                           \
    X(update_dont_count_slow_torrents)                                                                                 \
    X(update_report_web_seed_downloads)                                                                                \
    X(update_rate_limit_utp)                                                                                           \
    X(update_no_connect_privileged_ports)                                                                              \
    X(update_upnp)                                                                                                     \
    X(update_natpmp)                                                                                                   \
    X(update_lsd)                                                                                                      \
    X(update_dht)                                                                                                      \
    X(update_auto_sequential)                                                                                          \
    X(start_ip_notifier)                                                                                               \
    X(update_validate_https_trackers)

// What the session does when a setting changes. Each action reads the new values from the live
// settings itself; it runs on the network thread, never under the settings lock.
class settings_update_interface
{
public:
// Turns one list entry into one pure virtual member: X(update_proxy) becomes "virtual void
// update_proxy() = 0;". The semicolon belongs to the macro because the list puts nothing between
// its entries, so without it the declarations would run together. The fixed shape, no parameters
// and a void result, is what lets a single pointer type, update_action, refer to any action in the
// list; an entry that needed an argument or returned a value would not fit that type. The helper
// is undefined right after use, while the list macro stays defined, so an includer can expand it
// again with a macro of its own.
#define QUILLON_DECLARE_UPDATE_ACTION(name) virtual void name() = 0;
    // Expands to the whole public interface, so the list is the one place to add or remove an
    // action. A new name becomes a pure virtual function, and a class deriving from this one stays
    // abstract, and cannot be instantiated, until it overrides that function. Removing a name
    // breaks the build wherever an implementation marks the function override or code takes its
    // address. A name listed twice would declare the same member twice, which does not compile.
    // The members must stay public so that code outside the class can form
    // &settings_update_interface::update_proxy and call through it, which runs the override of the
    // object it is applied to.
    QUILLON_SETTING_UPDATE_ACTIONS(QUILLON_DECLARE_UPDATE_ACTION)
#undef QUILLON_DECLARE_UPDATE_ACTION

protected:
    // Protected and not virtual: deleting an object through a settings_update_interface pointer
    // does not compile, so code that holds only this interface can call actions but cannot end the
    // object's life. Whoever owns the implementing object destroys it as its own type. Making this
    // public without also making it virtual would let such a delete compile, with undefined
    // behaviour for a derived object.
    ~settings_update_interface() = default;
};

// A reference to one action; two references to the same action compare equal.
using update_action = void (settings_update_interface::*)();

} // namespace quillon::aux
