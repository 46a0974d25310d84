// Python class session: its constructors, teardown and class attributes.
#include "session_object.hpp"

#include "converters.hpp"
#include "gil.hpp"
#include "settings_dict.hpp"

#include "quillon/error_code.hpp"
#include "quillon/fingerprint.hpp"
#include "quillon/peer_class.hpp"
#include "quillon/portmap.hpp"
#include "quillon/session_handle.hpp"

#include <boost/python/make_constructor.hpp>

#include <memory>

namespace quillon::python {

namespace {

std::shared_ptr<python_session> legacy_session(fingerprint const& print, session_flags_t flags,
                                               alert_category_t alert_mask)
{
    return make_python_session(print, flags, alert_mask);
}

std::shared_ptr<python_session> make_session(bp::dict const& settings, session_flags_t flags)
{
    session_params params;
    if (!(flags & session_flags::add_default_plugins)) params.extensions.clear();
    params.settings = dict_to_settings_pack(settings);
    params.flags = flags;
    return make_python_session(std::move(params));
}

std::shared_ptr<python_session> session_from_params(session_params const& params)
{
    return make_python_session(params);
}

} // namespace

void refuse_inherited(python_session const& ses)
{
    if (ses.origin.inherited()) throw_error(errors::invalid_session_handle);
}

void python_session_deleter::operator()(python_session* ses) const
{
    ses->pops->session_alive = false;
    // Its threads are not in a forked child, and tearing it down would wait for them: it is left.
    if (ses->origin.inherited()) return;
    ses->notify->set_callable(nullptr);
    allow_threading{[](python_session* s) {
        s->notify->stop();
        delete s;
    }}(ses);
}

void register_session_class()
{
    // Methods of session_handle bind directly: a session object converts to its handle.
    bp::objects::register_dynamic_id<python_session>();
    bp::objects::register_dynamic_id<session_handle>();
    bp::objects::register_conversion<python_session, session_handle>(false);

    // Constructors are tried newest first: the legacy form, which also takes no argument, then a
    // settings dict, then session_params.
    session_class cls("session", bp::no_init);
    cls.def("__init__", bp::make_constructor(&session_from_params))
        .def("__init__",
             bp::make_constructor(&make_session, bp::default_call_policies(),
                                  (bp::arg("settings"), bp::arg("flags") = session_flags::add_default_plugins)))
        .def("__init__", bp::make_constructor(&legacy_session, bp::default_call_policies(),
                                              (bp::arg("fingerprint") = fingerprint("QZ", 0, 1, 0, 0),
                                               bp::arg("flags") = session_flags::start_default_features
                                                                  | session_flags::add_default_plugins,
                                               bp::arg("alert_mask") = alert_category::error)));
    def_outgoing_ports(cls);
    def_session_queries(cls);
    def_session_dht(cls);
    def_add_torrent(cls);
    def_session_status(cls);
    def_settings_methods(cls);
    def_pe_settings(cls);
    def_state_methods(cls);
    def_session_alerts(cls);
    def_extensions_and_filters(cls);
    def_torrent_queries(cls);
    def_session_network(cls);
    def_peer_classes(cls);
    def_deprecated_methods(cls);

    cls.attr("tcp") = portmap_protocol::tcp;
    cls.attr("udp") = portmap_protocol::udp;
    cls.attr("global_peer_class_id") = session_handle::global_peer_class_id;
    cls.attr("tcp_peer_class_id") = session_handle::tcp_peer_class_id;
    cls.attr("local_peer_class_id") = session_handle::local_peer_class_id;
    // A reopen-network flag and two remove flags, which the engine names nowhere else.
    cls.attr("reopen_map_ports") = 1;
    cls.attr("delete_files") = 1;
    cls.attr("delete_partfile") = 2;
}

} // namespace quillon::python
