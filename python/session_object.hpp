// The engine session behind a Python session object, and the parts of register_session.
#pragma once

#include "add_torrent_params.hpp"
#include "alert_object.hpp"
#include "notify_callback.hpp"

#include "quillon/aux/fork_stamp.hpp"
#include "quillon/session.hpp"

#include <boost/python/class.hpp>
#include <boost/python/dict.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace quillon::python {

// A session with the count of its alert pops, the lock that makes them one at a time, and its
// notify thread. Python holds it through make_python_session's pointer only, whose deleter
// releases the interpreter lock for the teardown, as it joins the notify thread, which may be
// waiting for that lock.
class python_session : public session
{
public:
    template <typename... Args>
    explicit python_session(Args&&... args) : session(std::forward<Args>(args)...)
    {}

    std::shared_ptr<alert_pops> const pops = std::make_shared<alert_pops>();
    // Held by a pop from before the engine frees the previous batch until the new one is wrapped.
    // Taken before the alert mutex and never waited for with the interpreter lock held.
    std::mutex pop_mutex;
    std::shared_ptr<notify_callback> const notify = std::make_shared<notify_callback>();
    // In a forked child the session's threads are gone and a lock of its may be held for good:
    // the child leaves it alone.
    aux::fork_stamp const origin;
};

// Raises RuntimeError "invalid session handle used" for a session inherited through fork().
void refuse_inherited(python_session const& ses);

struct python_session_deleter
{
    void operator()(python_session* ses) const;
};

// The default flags of the state and parameter functions: every section. save_state_flags_t::all()
// would reach Python without bit 31.
inline constexpr unsigned all_save_state_flags = 0xFFFFFFFF;

using session_class = boost::python::class_<python_session, std::shared_ptr<python_session>, boost::noncopyable>;

template <typename... Args>
std::shared_ptr<python_session> make_python_session(Args&&... args)
{
    return std::shared_ptr<python_session>(new python_session(std::forward<Args>(args)...), python_session_deleter{});
}

// The steps of register_session, in its order: the settings converters (settings_dict.hpp) come
// first, add_torrent_params and storage_mode_t sit between the steps as that function shows.
void register_session_values();      // session_status, dht_lookup
void register_session_params();      // dht_state, session_params and their module functions
void register_session_flag_scopes(); // options_t ... peer_class_type_filter
void register_session_class();       // session: construction, settings, state, alerts
void register_session_state_flags(); // protocol_type, save_state_flags_t, listen_on_flags_t
void register_settings_presets();    // high_performance_seed, min_memory_usage, default_settings
void register_session_metrics();     // write_flags, stats metrics, plugin names, announce_flags_t

// The method groups of class session, in registration order.
void def_outgoing_ports(session_class& cls);
void def_session_queries(session_class& cls);  // post_torrent_updates ... ssl_listen_port
void def_session_dht(session_class& cls);      // add_dht_node ... dht_sample_infohashes
void def_add_torrent(session_class& cls);      // add_torrent, async_add_torrent, remove_torrent
void def_session_status(session_class& cls);   // status, session_state
void def_settings_methods(session_class& cls); // get_settings, apply_settings
void def_pe_settings(session_class& cls);
void def_state_methods(session_class& cls);          // load_state, save_state
void def_session_alerts(session_class& cls);         // pop_alerts, wait_for_alert, set_alert_notify, set_alert_fd
void def_extensions_and_filters(session_class& cls); // add_extension, i2p proxy, IP filter
void def_torrent_queries(session_class& cls);        // find_torrent ... refresh_torrent_status
void def_session_network(session_class& cls);        // pause ... reopen_network_sockets
void def_peer_classes(session_class& cls);
void def_deprecated_methods(session_class& cls); // id, listen_on, start_dht ... set_peer_id
void def_listen_on(session_class& cls);

// add_magnet_uri, a module function registered with the magnet-link functions.
torrent_handle add_magnet_uri(session_handle& ses, std::string const& link, boost::python::dict const& params);

} // namespace quillon::python
