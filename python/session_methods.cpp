// The session methods that forward one engine call each: statistics and listening queries,
// pausing, port mappings, filters, extensions and the deprecated setters and getters.
#include "session_object.hpp"

#include "gil.hpp"
#include "quillon/aux/saturating.hpp"
#include "python_error.hpp"

#include "quillon/entry.hpp"
#include "quillon/extensions/smart_ban.hpp"
#include "quillon/extensions/ut_metadata.hpp"
#include "quillon/extensions/ut_pex.hpp"

#include <boost/mpl/vector/vector10.hpp>
#include <boost/python/args.hpp>
#include <boost/python/make_function.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace quillon::python {

namespace {

namespace bp = boost::python;
using sh = session_handle;
using proxy = aux::proxy_settings;

// A non-string or a name of no built-in extension does nothing.
void add_extension(python_session& ses, bp::object const& name)
{
    // Tested before the extraction because extract throws for a type it can't convert; with the
    // test, None or a number returns quietly.
    if (!PyUnicode_Check(name.ptr()) && !PyBytes_Check(name.ptr())) return;
    // A str arrives as its UTF-8 text and a bytes object as it is, so "ut_pex" and b"ut_pex"
    // select the same plugin.
    std::string const text = bp::extract<std::string>(name)();
    torrent_extension_factory factory;
    // The match is exact and case-sensitive: "ut_pex" picks a factory, while "UT_PEX" reaches the
    // last branch and returns. The call after the chain therefore runs only with a factory
    // assigned.
    if (text == "ut_metadata")
        factory = &create_ut_metadata_plugin;
    else if (text == "ut_pex")
        factory = &create_ut_pex_plugin;
    else if (text == "smart_ban")
        factory = &create_smart_ban_plugin;
    else
        return;
    ses.add_extension(std::move(factory));
}

// A free function with both parameters spelled out, so the default for flags can come from the
// bp::arg in def_session_status. The parameters are returned by value, so Python gets an object of
// its own, not a view into the session.
session_params session_state(python_session const& ses, save_state_flags_t flags) { return ses.session_state(flags); }

// The body of the deprecated methods that change nothing.
template <typename Arg>
void ignore(python_session&, Arg)
{}

// Takes 64 bits so that a Python int too large for the engine's int still gets through argument
// conversion and is clamped here: 3000000000 becomes 2147483647. A number beyond 64 bits raises
// before this body runs.
std::int64_t set_alert_queue_size_limit(python_session& ses, std::int64_t limit)
{
    return ses.set_alert_queue_size_limit(aux::saturate_cast<int>(limit));
}

// The mask crosses as a plain 32-bit integer and becomes the flag type here. A negative number or
// one above 4294967295 fails in argument conversion with OverflowError, so no bits are cut off
// silently.
void set_alert_mask(python_session& ses, std::uint32_t mask) { ses.set_alert_mask(alert_category_t(mask)); }

// Names the overload that takes a saved state, so def_deprecated_methods can register it without a
// cast beside the overload that takes nothing.
void start_dht_with_state(python_session& ses, entry const& state) { ses.start_dht(state); }

} // namespace

void def_session_queries(session_class& cls)
{
    // The default is stored as the Python int 4294967295, with all 32 bits set, and goes through
    // the same conversion as a value given by the caller. Calling post_torrent_updates() thus
    // equals passing that number.
    cls.def("post_torrent_updates", allow_threads(&sh::post_torrent_updates, (bp::arg("flags") = 0xFFFFFFFFu)))
        .def("post_dht_stats", allow_threads(&sh::post_dht_stats))
        .def("post_session_stats", allow_threads(&sh::post_session_stats))
        .def("is_listening", allow_threads(&sh::is_listening))
        .def("listen_port", allow_threads(&sh::listen_port))
        .def("ssl_listen_port", allow_threads(&sh::ssl_listen_port));
}

void def_session_status(session_class& cls)
{
    // session_state shares its default, all_save_state_flags, with the module's functions that
    // read and write session parameters, so leaving flags out means the same selection in each of
    // them.
    cls.def("status", deprecated_allow_threads("status", &sh::status))
        .def("session_state", allow_threads(&session_state, (bp::arg("flags") = all_save_state_flags)));
}

void def_pe_settings(session_class& cls)
{
    cls.def("set_pe_settings", deprecated_allow_threads("set_pe_settings", &sh::set_pe_settings))
        .def("get_pe_settings", deprecated_allow_threads("get_pe_settings", &sh::get_pe_settings));
}

void def_extensions_and_filters(session_class& cls)
{
    // Bound bare, without allow_threads, because its body inspects and extracts from a Python
    // object, which needs the interpreter lock. The filter and proxy entries are plain engine
    // calls and go through the wrappers.
    cls.def("add_extension", &add_extension)
        .def("set_i2p_proxy", deprecated_allow_threads("set_i2p_proxy", &sh::set_i2p_proxy))
        .def("i2p_proxy", deprecated_allow_threads("i2p_proxy", &sh::i2p_proxy))
        .def("set_ip_filter", allow_threads(&sh::set_ip_filter))
        .def("get_ip_filter", allow_threads(&sh::get_ip_filter));
}

void def_session_network(session_class& cls)
{
    cls.def("pause", allow_threads(&sh::pause))
        .def("resume", allow_threads(&sh::resume))
        .def("is_paused", allow_threads(&sh::is_paused))
        .def("add_port_mapping", allow_threads(&sh::add_port_mapping))
        .def("delete_port_mapping", allow_threads(&sh::delete_port_mapping))
        .def("reopen_network_sockets", allow_threads(&sh::reopen_network_sockets));
}

// The names appear twice per entry, as the Python attribute and as the text handed to the
// deprecation wrapper, so a rename has to change both. Entries that reach the engine use
// deprecated_allow_threads. The three bound to ignore, set_dht_proxy,
// set_max_half_open_connections and set_web_seed_proxy, use plain deprecated: they still convert
// their argument, so a wrong type raises, and then drop it.
void def_deprecated_methods(session_class& cls)
{
    cls.def("id", deprecated_allow_threads("id", &sh::id));
    def_listen_on(cls);
    // The cast picks the overload without arguments, as the bare member name would be ambiguous.
    // The second start_dht below doesn't replace this one: Boost.Python chains definitions of one
    // name and tries the latest first, so start_dht() fails to match the version with a state and
    // falls back to this one.
    cls.def("start_dht", deprecated_allow_threads("start_dht", static_cast<void (sh::*)()>(&sh::start_dht)))
        .def("stop_dht", deprecated_allow_threads("stop_dht", &sh::stop_dht))
        .def("start_dht", deprecated_allow_threads("start_dht", &start_dht_with_state))
        .def("dht_state", deprecated_allow_threads("dht_state", &sh::dht_state))
        .def("set_dht_proxy", deprecated("set_dht_proxy", &ignore<proxy const&>))
        .def("dht_proxy", deprecated_allow_threads("dht_proxy", &sh::dht_proxy))
        .def("set_local_download_rate_limit",
             deprecated_allow_threads("set_local_download_rate_limit", &sh::set_local_download_rate_limit))
        .def("set_local_upload_rate_limit",
             deprecated_allow_threads("set_local_upload_rate_limit", &sh::set_local_upload_rate_limit))
        .def("set_download_rate_limit",
             deprecated_allow_threads("set_download_rate_limit", &sh::set_download_rate_limit))
        .def("set_upload_rate_limit", deprecated_allow_threads("set_upload_rate_limit", &sh::set_upload_rate_limit))
        .def("set_max_uploads", deprecated_allow_threads("set_max_uploads", &sh::set_max_uploads))
        .def("set_max_connections", deprecated_allow_threads("set_max_connections", &sh::set_max_connections))
        .def("local_download_rate_limit",
             deprecated_allow_threads("local_download_rate_limit", &sh::local_download_rate_limit))
        .def("local_upload_rate_limit",
             deprecated_allow_threads("local_upload_rate_limit", &sh::local_upload_rate_limit))
        .def("download_rate_limit", deprecated_allow_threads("download_rate_limit", &sh::download_rate_limit))
        .def("upload_rate_limit", deprecated_allow_threads("upload_rate_limit", &sh::upload_rate_limit))
        .def("max_connections", deprecated_allow_threads("max_connections", &sh::max_connections))
        .def("num_connections", deprecated_allow_threads("num_connections", &sh::num_connections))
        .def("set_max_half_open_connections", deprecated("set_max_half_open_connections", &ignore<int>))
        .def("set_alert_queue_size_limit",
             deprecated_allow_threads("set_alert_queue_size_limit", &set_alert_queue_size_limit))
        .def("set_alert_mask", deprecated_allow_threads("set_alert_mask", &set_alert_mask))
        .def("set_peer_proxy", deprecated_allow_threads("set_peer_proxy", &sh::set_peer_proxy))
        .def("set_tracker_proxy", deprecated_allow_threads("set_tracker_proxy", &sh::set_tracker_proxy))
        .def("set_web_seed_proxy", deprecated("set_web_seed_proxy", &ignore<proxy const&>))
        .def("peer_proxy", deprecated_allow_threads("peer_proxy", &sh::peer_proxy))
        .def("web_seed_proxy", deprecated_allow_threads("web_seed_proxy", &sh::web_seed_proxy))
        .def("tracker_proxy", deprecated_allow_threads("tracker_proxy", &sh::tracker_proxy))
        .def("set_proxy", deprecated_allow_threads("set_proxy", &sh::set_proxy))
        .def("proxy", deprecated_allow_threads("proxy", &sh::proxy))
        .def("start_upnp", deprecated_allow_threads("start_upnp", &sh::start_upnp))
        .def("start_natpmp", deprecated_allow_threads("start_natpmp", &sh::start_natpmp))
        .def("stop_upnp", deprecated_allow_threads("stop_upnp", &sh::stop_upnp))
        .def("start_lsd", deprecated_allow_threads("start_lsd", &sh::start_lsd))
        .def("stop_lsd", deprecated_allow_threads("stop_lsd", &sh::stop_lsd))
        .def("stop_natpmp", deprecated_allow_threads("stop_natpmp", &sh::stop_natpmp))
        .def("set_peer_id", deprecated_allow_threads("set_peer_id", &sh::set_peer_id));
}

} // namespace quillon::python
