// The session's enums and flag scopes, peer_class_type_filter, the statistics metrics and the
// plugin names.
#include "session_object.hpp"

#include "converters.hpp"
#include "flag_scope.hpp"

#include "quillon/peer_class_type_filter.hpp"
#include "quillon/portmap.hpp"
#include "quillon/session_stats.hpp"
#include "quillon/session_types.hpp"
#include "quillon/torrent_flags.hpp"
#include "quillon/write_resume_data.hpp"

#include <boost/python/def.hpp>
#include <boost/python/enum.hpp>
#include <boost/python/scope.hpp>

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace quillon::python {

namespace {

namespace bp = boost::python;

// The flag values the engine has no named constants for.
using remove_flags = bitfield_flag<std::uint8_t, struct remove_flags_tag>;
using dht_announce_flags = dht::announce_flags_t;

enum class listen_on_flags_t
{
    listen_reuse_address = 1,
    listen_no_system_port = 2
};

// Flag values are attributes of a flag_scope class, each an int by the flag rules.
template <typename Tag, typename Flags>
void def_flag_scope(char const* name, std::initializer_list<std::pair<char const*, Flags>> rows)
{
    // Boost.Python keeps one Python class per C++ type, so Tag exists only to make flag_scope<Tag>
    // a different type for each scope; two scopes with one Tag would share a registration. With
    // no_init Python can't create instances, and the class merely holds attributes. The local
    // named scope is a class_, not a bp::scope, so it doesn't change where later definitions land.
    bp::class_<flag_scope<Tag>> scope(name, bp::no_init);
    // handle<> takes over the reference that convert returns and drops it once the attribute holds
    // its own. It throws on a null result, so a failed conversion surfaces as the pending Python
    // error and stops the registration. If a name occurred twice in rows, the last value would
    // stay.
    for (auto const& [member, value] : rows)
        scope.attr(member) = bp::object(bp::handle<>(flags_to_int<Flags>::convert(value)));
}

using socket_type = peer_class_type_filter::socket_type_t;

// Publishes the socket types twice, as a module-level enum and as attributes of the filter class,
// so peer_class_type_filter.tcp_socket is the very object
// peer_class_type_filter_socket_type_t.tcp_socket. The enum has to come first, as the copy reads
// it back from the module.
void register_peer_class_socket_types()
{
    // A C++ parameter of this enum type accepts members of the Python enum only; a plain int is
    // refused with an argument error, although the members are ints themselves.
    bp::enum_<socket_type>("peer_class_type_filter_socket_type_t")
        .value("tcp_socket", peer_class_type_filter::tcp_socket)
        .value("utp_socket", peer_class_type_filter::utp_socket)
        .value("ssl_tcp_socket", peer_class_type_filter::ssl_tcp_socket)
        .value("ssl_utp_socket", peer_class_type_filter::ssl_utp_socket)
        .value("i2p_socket", peer_class_type_filter::i2p_socket);

    bp::class_<peer_class_type_filter> filter("peer_class_type_filter");
    filter.def("add", &peer_class_type_filter::add)
        .def("remove", &peer_class_type_filter::remove)
        .def("allow", &peer_class_type_filter::allow)
        .def("disallow", &peer_class_type_filter::disallow)
        .def("apply", &peer_class_type_filter::apply);
    // A default-constructed bp::scope stands for the current scope, where enum_ has just stored
    // the type. The string has to match the one given to enum_, or the lookup raises
    // AttributeError.
    bp::object const types = bp::scope().attr("peer_class_type_filter_socket_type_t");
    // These names repeat the value() names above and have to be kept in step: one the enum lacks
    // raises AttributeError here, while one left out is simply absent from the filter class.
    for (char const* name : {"tcp_socket", "utp_socket", "ssl_tcp_socket", "ssl_utp_socket", "i2p_socket"})
        filter.attr(name) = types.attr(name);
}

// Gives bp::def a function with a char const* parameter, which Boost.Python fills from a Python
// str, so the parameter type of find_metric_idx needs no converter of its own. Python still sees
// it under the engine's name.
int find_metric(char const* name) { return find_metric_idx(name); }

} // namespace

void register_session_flag_scopes()
{
    using namespace torrent_flags;

    // Flags has to be spelled out in these calls, because a nested brace list gives the compiler
    // nothing to deduce it from. The tag struct is declared right in the template argument and
    // needs no definition.
    def_flag_scope<struct options_tag, remove_flags>("options_t", {{"delete_files", remove_flags(1)}});
    // The qualification matters: the using directive above makes a bare paused mean
    // torrent_flags::paused, a different constant from session_flags::paused.
    def_flag_scope<struct session_flags_scope_tag, session_flags_t>(
        "session_flags_t", {{"paused", session_flags::paused},
                            {"add_default_plugins", session_flags::add_default_plugins},
                            {"start_default_features", session_flags::start_default_features}});
    def_flag_scope<struct torrent_flags_scope_tag, torrent_flags_t>("torrent_flags",
                                                                    {{"seed_mode", seed_mode},
                                                                     {"upload_mode", upload_mode},
                                                                     {"share_mode", share_mode},
                                                                     {"apply_ip_filter", apply_ip_filter},
                                                                     {"paused", paused},
                                                                     {"auto_managed", auto_managed},
                                                                     {"duplicate_is_error", duplicate_is_error},
                                                                     {"update_subscribe", update_subscribe},
                                                                     {"super_seeding", super_seeding},
                                                                     {"sequential_download", sequential_download},
                                                                     {"stop_when_ready", stop_when_ready},
                                                                     {"override_trackers", override_trackers},
                                                                     {"override_web_seeds", override_web_seeds},
                                                                     {"disable_dht", disable_dht},
                                                                     {"disable_lsd", disable_lsd},
                                                                     {"disable_pex", disable_pex},
                                                                     {"no_verify_files", no_verify_files},
                                                                     {"default_dont_download", default_dont_download},
                                                                     {"default_flags", default_flags}});
    // Offers many of the torrent_flags constants again under a flag_ prefix, so flag_paused equals
    // torrent_flags.paused; default_flags alone keeps its bare name. The lists differ:
    // disable_dht, disable_lsd, disable_pex, no_verify_files and default_dont_download are only in
    // the scope above, while pinned and the four names containing resume are only here.
    def_flag_scope<struct add_torrent_params_flags_tag, torrent_flags_t>(
        "add_torrent_params_flags_t", {{"flag_seed_mode", seed_mode},
                                       {"flag_upload_mode", upload_mode},
                                       {"flag_share_mode", share_mode},
                                       {"flag_apply_ip_filter", apply_ip_filter},
                                       {"flag_paused", paused},
                                       {"flag_auto_managed", auto_managed},
                                       {"flag_duplicate_is_error", duplicate_is_error},
                                       {"flag_update_subscribe", update_subscribe},
                                       {"flag_super_seeding", super_seeding},
                                       {"flag_sequential_download", sequential_download},
                                       {"flag_stop_when_ready", stop_when_ready},
                                       {"flag_override_trackers", override_trackers},
                                       {"flag_override_web_seeds", override_web_seeds},
                                       {"flag_pinned", pinned},
                                       {"flag_override_resume_data", override_resume_data},
                                       {"flag_merge_resume_trackers", merge_resume_trackers},
                                       {"flag_use_resume_save_path", use_resume_save_path},
                                       {"flag_merge_resume_http_seeds", merge_resume_http_seeds},
                                       {"default_flags", default_flags}});

    // Without export_values() the members stay attributes of their type: Python writes
    // portmap_protocol.udp, and a name as common as none doesn't land in the module.
    bp::enum_<portmap_protocol>("portmap_protocol")
        .value("none", portmap_protocol::none)
        .value("udp", portmap_protocol::udp)
        .value("tcp", portmap_protocol::tcp);
    bp::enum_<portmap_transport>("portmap_transport")
        .value("natpmp", portmap_transport::natpmp)
        .value("upnp", portmap_transport::upnp);
    register_peer_class_socket_types();
}

void register_session_state_flags()
{
    using namespace save_state_flags;

    // Built by hand instead of through def_flag_scope, since its members are enum values that go
    // through the enum's own converter, not flags for flags_to_int.
    bp::class_<flag_scope<struct protocol_type_tag>> protocol_type("protocol_type", bp::no_init);
    // The assignment converts the value at once and needs the converter that enum_ installed in
    // register_session_flag_scopes; if this function ran first, the line would raise TypeError.
    // The result is a portmap_protocol member, so protocol_type.udp equals portmap_protocol.udp.
    protocol_type.attr("udp") = portmap_protocol::udp;
    protocol_type.attr("tcp") = portmap_protocol::tcp;

    def_flag_scope<struct save_state_flags_scope_tag, save_state_flags_t>(
        "save_state_flags_t", {{"all", save_state_flags_t::all()},
                               {"save_settings", save_settings},
                               {"save_dht_settings", save_dht_settings},
                               {"save_dht_state", save_dht_state},
                               {"save_encryption_settings", save_encryption_settings},
                               {"save_as_map", save_as_map},
                               {"save_i2p_proxy", save_i2p_proxy},
                               {"save_proxy", save_proxy},
                               {"save_dht_proxy", save_dht_proxy},
                               {"save_peer_proxy", save_peer_proxy},
                               {"save_web_proxy", save_web_proxy},
                               {"save_tracker_proxy", save_tracker_proxy}});

    // The values are single bits and the members derive from int, so combining both with | gives
    // the plain int 1 | 2 = 3, which is no member of this enum. A function meant to accept the
    // combination needs an integer parameter.
    bp::enum_<listen_on_flags_t>("listen_on_flags_t")
        .value("listen_reuse_address", listen_on_flags_t::listen_reuse_address)
        .value("listen_no_system_port", listen_on_flags_t::listen_no_system_port);
}

void register_session_metrics()
{
    def_flag_scope<struct write_flags_tag, write_torrent_flags_t>(
        "write_flags", {{"allow_missing_piece_layer", write_flags::allow_missing_piece_layer},
                        {"no_http_seeds", write_flags::no_http_seeds},
                        {"include_dht_nodes", write_flags::include_dht_nodes}});

    // Python can read a metric but not construct one. The type attribute is converted when it is
    // read, not when it is defined, so metric_type_t may be registered after this class.
    bp::class_<stats_metric>("stats_metric", bp::no_init)
        .def_readonly("name", &stats_metric::name)
        .def_readonly("value_index", &stats_metric::value_index)
        .def_readonly("type", &stats_metric::type);
    bp::enum_<metric_type_t>("metric_type_t")
        .value("counter", metric_type_t::counter)
        .value("gauge", metric_type_t::gauge);
    bp::def("session_stats_metrics", &session_stats_metrics);
    bp::def("find_metric_idx", &find_metric);

    // The plugins are published as strings, not functions. The session's add_extension compares
    // its argument with the same three spellings: passing create_ut_pex_plugin passes "ut_pex" and
    // selects that factory. A spelling changed on one side only would make the call do nothing,
    // without an error.
    bp::scope().attr("create_ut_metadata_plugin") = "ut_metadata";
    bp::scope().attr("create_ut_pex_plugin") = "ut_pex";
    bp::scope().attr("create_smart_ban_plugin") = "smart_ban";

    def_flag_scope<struct announce_flags_tag, dht_announce_flags>("announce_flags_t",
                                                                  {{"seed", dht::announce::seed},
                                                                   {"implied_port", dht::announce::implied_port},
                                                                   {"ssl_torrent", dht::announce::ssl_torrent}});
}

} // namespace quillon::python
