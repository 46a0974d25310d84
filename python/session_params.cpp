// Python classes dht_lookup, dht_state and session_params, and the session parameter functions.
#include "session_object.hpp"

#include "bytes.hpp"
#include "converters.hpp"
#include "entry.hpp"
#include "python_error.hpp"
#include "settings_dict.hpp"

#include "quillon/bencode.hpp"
#include "quillon/dht_status.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/session_params.hpp"
#include "quillon/session_status.hpp"

#include <boost/python/args.hpp>
#include <boost/python/def.hpp>
#include <boost/python/make_constructor.hpp>
#include <boost/python/return_internal_reference.hpp>
#include <boost/python/return_value_policy.hpp>
#include <boost/python/return_by_value.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::python {

namespace {

namespace bp = boost::python;

using dht::dht_state;

// The type is a C string that may be null, and building a std::string from a null pointer is
// undefined, so null becomes "". Python reads a str in both cases.
std::string lookup_type(dht_lookup const& l) { return l.type == nullptr ? std::string() : std::string(l.type); }

// The node ids cross as a list of (address text, sha1_hash), a new list on every read.
bp::list get_nids(dht_state const& state)
{
    // Since the list is built afresh, state.nids.append(x) in Python changes only the temporary
    // list. To change the state, a caller has to assign a whole list, which goes through set_nids.
    bp::list result;
    for (auto const& [addr, id] : state.nids) result.append(bp::make_tuple(addr, id));
    return result;
}

// Collects the converted pairs in a local and moves them into the state only after the last one.
// An exception from any item therefore leaves the old nids untouched; an empty list clears them.
void set_nids(dht_state& state, bp::list const& nids)
{
    dht::node_ids_t result;
    auto const size = bp::len(nids);
    // Room for what the list holds: a subclass's __len__ can say anything.
    result.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(size, PyList_GET_SIZE(nids.ptr()))));
    // Items are read through Python's indexing up to the length that was reported. If a subclass
    // claims 5 but holds 3, the read of index 3 raises IndexError; if it claims 2, the third item
    // is ignored.
    for (long i = 0; i < size; ++i)
    {
        // Only a real tuple converts here: a two-element list raises TypeError.
        bp::tuple const item = bp::extract<bp::tuple>(nids[i])();
        // Checked before indexing, so a one-element tuple gets this message instead of an
        // IndexError, and a third element is refused rather than dropped.
        if (bp::len(item) != 2) raise_error(PyExc_ValueError, "a node id is a pair of address and sha1_hash");
        // make_address throws on text that is no numeric address, such as a host name; no lookup
        // takes place.
        auto const addr = boost::asio::ip::make_address(bp::extract<std::string>(item[0])());
        result.emplace_back(addr, bp::extract<sha1_hash>(item[1])());
    }
    state.nids = std::move(result);
}

template <typename Class, typename Field>
bp::object by_value(Field Class::*field)
{
    // By default the getter of a class-type field returns a reference into the object, which needs
    // a Python class registered for the field's type. return_by_value uses the type's to-Python
    // converter instead, so the caller gets a copy, and changing it doesn't change the field.
    return bp::make_getter(field, bp::return_value_policy<bp::return_by_value>());
}

// Returns a copy, so editing what Python reads leaves the parameters as they were; the edited
// settings have to be assigned back.
settings_pack params_settings(session_params const& params) { return params.settings; }

// Replaces the whole pack and merges nothing: a setting held before but absent from the new pack
// is gone.
void set_settings(session_params& params, settings_pack const& pack) { params.settings = pack; }

// A read always names the default; a name the engine does not know chooses the default.
std::string get_disk_io_constructor(session_params const&) { return "default_disk_io_constructor"; }

void set_disk_io_constructor(session_params& params, std::string const& name)
{
    // Holds a plain function pointer, so the table can be constexpr and is built at compile time;
    // the pointer turns into the engine's constructor type on assignment.
    struct named_constructor
    {
        std::string_view name;
        disk_io_constructor_type::result_type (*make)(boost::asio::io_context&, settings_interface const&,
                                                      aux::counters&);
    };
    static constexpr named_constructor constructors[] = {
        {"pread_disk_io_constructor", &pread_disk_io_constructor},
        {"mmap_disk_io_constructor", &mmap_disk_io_constructor},
        {"posix_disk_io_constructor", &posix_disk_io_constructor},
    };
    // Assigned before the search, so a name without a row also overwrites an earlier choice: after
    // "mmap_disk_io_constructor", setting "foo" goes back to the default. It also spares
    // "default_disk_io_constructor" a row of its own.
    params.disk_io_constructor = default_disk_io_constructor;
    for (auto const& c : constructors)
    {
        if (c.name == name) params.disk_io_constructor = c.make;
    }
}

// Returns the same shared_ptr type that class_ names as its holder, as make_constructor needs. It
// adds to the constructor without arguments, which class_ supplies because no_init isn't given.
std::shared_ptr<session_params> params_from_settings(settings_pack const& pack)
{
    return std::make_shared<session_params>(pack);
}

session_params read_params_buffer(bytes const& buffer, save_state_flags_t flags)
{
    // The span only borrows the bytes, which the argument keeps alive until the call returns.
    return read_session_params(std::span<char const>(buffer.arr), flags);
}

session_params read_params_dict(bp::dict const& state, save_state_flags_t flags)
{
    std::vector<char> buffer;
    // The dict is encoded to bencoded bytes first, so both read_session_params overloads end in
    // the same engine parser and treat flags alike.
    bencode(buffer, entry_from_python(state.ptr()));
    return read_session_params(std::span<char const>(buffer), flags);
}

entry write_params(session_params const& params, save_state_flags_t flags)
{
    return write_session_params(params, flags);
}

bytes write_params_buf(session_params const& params, save_state_flags_t flags)
{
    auto const buffer = write_session_params_buf(params, flags);
    // Copies the buffer into the bytes wrapper, so that Python receives a bytes object rather than
    // a sequence of characters.
    return bytes{std::string(buffer.begin(), buffer.end())};
}

// The only way to construct the class from Python: it is registered with no_init, since the
// constructor class_ would otherwise supply gives no deprecation warning.
std::shared_ptr<session_status> new_session_status()
{
    warn_deprecated("session_status is deprecated");
    return std::make_shared<session_status>();
}

// Warns on every read of the property, unlike the other fields, which are read directly. The dict
// is a new snapshot, so writing to it doesn't reach the status object.
bp::dict utp_stats(session_status const& status)
{
    warn_deprecated("session_status is deprecated");
    bp::dict result;
    result["num_idle"] = status.utp_stats.num_idle;
    result["num_syn_sent"] = status.utp_stats.num_syn_sent;
    result["num_connected"] = status.utp_stats.num_connected;
    result["num_fin_sent"] = status.utp_stats.num_fin_sent;
    result["num_close_wait"] = status.utp_stats.num_close_wait;
    return result;
}

void register_session_status()
{
    using ss = session_status;
    bp::class_<ss, std::shared_ptr<ss>>("session_status", bp::no_init)
        .def("__init__", bp::make_constructor(&new_session_status))
        .def_readonly("has_incoming_connections", &ss::has_incoming_connections)
        .def_readonly("upload_rate", &ss::upload_rate)
        .def_readonly("download_rate", &ss::download_rate)
        .def_readonly("total_download", &ss::total_download)
        .def_readonly("total_upload", &ss::total_upload)
        .def_readonly("payload_upload_rate", &ss::payload_upload_rate)
        .def_readonly("payload_download_rate", &ss::payload_download_rate)
        .def_readonly("total_payload_download", &ss::total_payload_download)
        .def_readonly("total_payload_upload", &ss::total_payload_upload)
        .def_readonly("ip_overhead_upload_rate", &ss::ip_overhead_upload_rate)
        .def_readonly("ip_overhead_download_rate", &ss::ip_overhead_download_rate)
        .def_readonly("total_ip_overhead_download", &ss::total_ip_overhead_download)
        .def_readonly("total_ip_overhead_upload", &ss::total_ip_overhead_upload)
        .def_readonly("dht_upload_rate", &ss::dht_upload_rate)
        .def_readonly("dht_download_rate", &ss::dht_download_rate)
        .def_readonly("total_dht_download", &ss::total_dht_download)
        .def_readonly("total_dht_upload", &ss::total_dht_upload)
        .def_readonly("tracker_upload_rate", &ss::tracker_upload_rate)
        .def_readonly("tracker_download_rate", &ss::tracker_download_rate)
        .def_readonly("total_tracker_download", &ss::total_tracker_download)
        .def_readonly("total_tracker_upload", &ss::total_tracker_upload)
        .def_readonly("total_redundant_bytes", &ss::total_redundant_bytes)
        .def_readonly("total_failed_bytes", &ss::total_failed_bytes)
        .def_readonly("num_peers", &ss::num_peers)
        .def_readonly("num_unchoked", &ss::num_unchoked)
        .def_readonly("allowed_upload_slots", &ss::allowed_upload_slots)
        .def_readonly("up_bandwidth_queue", &ss::up_bandwidth_queue)
        .def_readonly("down_bandwidth_queue", &ss::down_bandwidth_queue)
        .def_readonly("up_bandwidth_bytes_queue", &ss::up_bandwidth_bytes_queue)
        .def_readonly("down_bandwidth_bytes_queue", &ss::down_bandwidth_bytes_queue)
        .def_readonly("optimistic_unchoke_counter", &ss::optimistic_unchoke_counter)
        .def_readonly("unchoke_counter", &ss::unchoke_counter)
        .def_readonly("dht_nodes", &ss::dht_nodes)
        .def_readonly("dht_node_cache", &ss::dht_node_cache)
        .def_readonly("dht_torrents", &ss::dht_torrents)
        .def_readonly("dht_global_nodes", &ss::dht_global_nodes)
        .add_property("active_requests", by_value(&ss::active_requests))
        .def_readonly("dht_total_allocations", &ss::dht_total_allocations)
        .add_property("utp_stats", &utp_stats);
}

} // namespace

void register_session_values()
{
    register_session_status();
    // The type goes through lookup_type because of its possible null. Python's response attribute
    // reads the field responses, so the two spellings differ on purpose of neither side being
    // renamed alone.
    bp::class_<dht_lookup>("dht_lookup")
        .add_property("type", &lookup_type)
        .def_readonly("outstanding_requests", &dht_lookup::outstanding_requests)
        .def_readonly("timeouts", &dht_lookup::timeouts)
        .def_readonly("response", &dht_lookup::responses)
        .def_readonly("branch_factor", &dht_lookup::branch_factor);
}

void register_session_params()
{
    // These three properties hand out copies, so a change made in place to the value read is lost;
    // each has a setter that takes the complete new value.
    bp::class_<dht_state>("dht_state")
        .add_property("nids", &get_nids, &set_nids)
        .add_property("nodes", by_value(&dht_state::nodes), bp::make_setter(&dht_state::nodes))
        .add_property("nodes6", by_value(&dht_state::nodes6), bp::make_setter(&dht_state::nodes6));

    // The dht_state and ip_filter properties return references into the object, so
    // params.dht_state.nodes = x changes params itself, and the reference keeps params alive while
    // Python holds it. The settings property works on copies and has to be assigned as a whole.
    bp::class_<session_params, std::shared_ptr<session_params>>("session_params")
        .def("__init__", bp::make_constructor(&params_from_settings))
        .add_property("settings", &params_settings, &set_settings)
        .add_property("dht_state", bp::make_getter(&session_params::dht_state, bp::return_internal_reference<>()),
                      bp::make_setter(&session_params::dht_state))
        .add_property("ip_filter", bp::make_getter(&session_params::ip_filter, bp::return_internal_reference<>()),
                      bp::make_setter(&session_params::ip_filter))
        .add_property("disk_io_constructor", &get_disk_io_constructor, &set_disk_io_constructor);

    // Both overloads share one name and the argument's type selects between them; the later one is
    // tried first. The keyword differs too: dict= reaches only this one and buffer= only the next.
    bp::def("read_session_params", &read_params_dict, (bp::arg("dict"), bp::arg("flags") = all_save_state_flags));
    bp::def("read_session_params", &read_params_buffer, (bp::arg("buffer"), bp::arg("flags") = all_save_state_flags));
    // Keyword names are part of the Python interface: entry here, and buffer in the next
    // definition, name the session_params to be written, not the result.
    bp::def("write_session_params", &write_params, (bp::arg("entry"), bp::arg("flags") = all_save_state_flags));
    bp::def("write_session_params_buf", &write_params_buf,
            (bp::arg("buffer"), bp::arg("flags") = all_save_state_flags));
}

} // namespace quillon::python
