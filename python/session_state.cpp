// The session's settings and state methods, the deprecated port setters and the settings presets.
#include "session_object.hpp"

#include "gil.hpp"
#include "quillon/aux/saturating.hpp"
#include "settings_dict.hpp"

#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"
#include "quillon/entry.hpp"
#include "quillon/error_code.hpp"
#include "quillon/settings_presets.hpp"

#include <boost/python/args.hpp>
#include <boost/python/def.hpp>
#include <boost/python/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillon::python {

namespace {

namespace bp = boost::python;

// Moves a session's settings, saved state and port choices between Python and the engine. The
// functions at the top take and return C++ values, so the def_ functions below can bind them with
// the interpreter lock released around the engine call. Settings travel as a settings_pack, which
// Python sees as a dict, and state travels as an entry. The settings presets are bound as free
// functions instead of session methods.
settings_pack get_settings(python_session const& ses) { return ses.get_settings(); }

void apply_settings(python_session& ses, settings_pack pack) { ses.apply_settings(std::move(pack)); }

// A state that does not decode loads nothing, without a report.
void load_state(python_session& ses, entry const& state, save_state_flags_t flags)
{
    // The engine takes a decoded node, not an entry, so the state is encoded and decoded again.
    // The buffer is declared before the node and outlives it, so a node that points into these
    // bytes stays valid during the call.
    std::vector<char> buffer;
    bencode(buffer, state);
    error_code ec;
    bdecode_node const node = bdecode(buffer, ec);
    ses.load_state(node, flags);
}

entry save_state(python_session const& ses, save_state_flags_t flags)
{
    entry state;
    ses.save_state(state, flags);
    return state;
}

void outgoing_ports(python_session& ses, int first, int last)
{
    settings_pack pack;
    pack.set_int(settings_pack::outgoing_port, first);
    // Subtracts in 64 bits and then clamps to int. With first = -1 and last = 2147483647 the
    // difference 2147483648 would overflow an int; here it is stored as 2147483647.
    pack.set_int(settings_pack::num_outgoing_ports, aux::saturate_cast<int>(std::int64_t{last} - first));
    ses.apply_settings(std::move(pack));
}

// interface = None reaches the engine as no interface at all.
void listen_on(python_session& ses, int min_port, int max_port, std::optional<std::string> const& interface, int flags)
{
    error_code ec;
    // The flags keep only their low eight bits, so 256 arrives as 0. The pointer from c_str stays
    // valid because interface outlives the call.
    ses.listen_on(std::make_pair(min_port, max_port), ec, interface ? interface->c_str() : nullptr,
                  session_handle::listen_on_flags_t(static_cast<std::uint8_t>(flags)));
    if (ec) throw system_error(ec);
}

} // namespace

void def_outgoing_ports(session_class& cls)
{
    cls.def("outgoing_ports", deprecated_allow_threads("outgoing_ports", &outgoing_ports));
}

void def_settings_methods(session_class& cls)
{
    cls.def("get_settings", allow_threads(&get_settings)).def("apply_settings", allow_threads(&apply_settings));
}

void def_state_methods(session_class& cls)
{
    // Keywords are matched to the last parameters. load_state has three, so "entry" names the
    // state; save_state has two, so there "entry" names the session itself.
    cls.def("load_state", allow_threads(&load_state, (bp::arg("entry"), bp::arg("flags") = all_save_state_flags)))
        .def("save_state", allow_threads(&save_state, (bp::arg("entry"), bp::arg("flags") = all_save_state_flags)));
}

void def_listen_on(session_class& cls)
{
    // The default for interface is bp::object(), which is None and becomes an empty optional.
    cls.def("listen_on",
            allow_threads(&listen_on,
                          (bp::arg("min"), bp::arg("max"), bp::arg("interface") = bp::object(), bp::arg("flags") = 0),
                          deprecation::of("listen_on")));
}

void register_settings_presets()
{
    bp::def("high_performance_seed", &high_performance_seed);
    bp::def("min_memory_usage", &min_memory_usage);
    bp::def("default_settings", &default_settings);
}

} // namespace quillon::python
