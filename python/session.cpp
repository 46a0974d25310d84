// Python session class: register_session, in the order its families are registered.
#include "registration.hpp"
#include "session_object.hpp"
#include "settings_dict.hpp"

#include "quillon/add_torrent_params.hpp"
#include "quillon/storage_mode.hpp"
#include "quillon/torrent_info.hpp"

#include <boost/python.hpp>

namespace quillon::python {

namespace {

namespace bp = boost::python;

// A read hands out a copy: changing what it returns leaves the parameters as they were.
template <typename Field>
bp::object copied(Field add_torrent_params::*field)
{
    return bp::make_getter(field, bp::return_value_policy<bp::return_by_value>());
}

void register_add_torrent_params()
{
    using atp = add_torrent_params;

    bp::class_<atp>("add_torrent_params")
        .add_property("ti", copied(&atp::ti), bp::make_setter(&atp::ti))
        .add_property("trackers", copied(&atp::trackers), bp::make_setter(&atp::trackers))
        .add_property("dht_nodes", copied(&atp::dht_nodes), bp::make_setter(&atp::dht_nodes))
        .def_readwrite("name", &atp::name)
        .def_readwrite("save_path", &atp::save_path)
        .def_readwrite("storage_mode", &atp::storage_mode)
        .add_property("flags", copied(&atp::flags), bp::make_setter(&atp::flags))
        // A reference into the parameters, which it keeps alive.
        .add_property("info_hashes", bp::make_getter(&atp::info_hashes, bp::return_internal_reference<>()),
                      bp::make_setter(&atp::info_hashes))
        .def_readwrite("url", &atp::url);
}

} // namespace

void register_session()
{
    register_settings_pack_converters();
    register_session_values();
    register_add_torrent_params();
    register_session_params();

    bp::enum_<storage_mode_t>("storage_mode_t")
        .value("storage_mode_allocate", storage_mode_allocate)
        .value("storage_mode_sparse", storage_mode_sparse);

    register_session_flag_scopes();
    register_session_class();
    register_session_state_flags();
    register_settings_presets();
    register_session_metrics();
}

} // namespace quillon::python
