// Python magnet-link functions.
#include "gil.hpp"
#include "python_error.hpp"
#include "registration.hpp"
#include "session_object.hpp"

#include "quillon/magnet_uri.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"

#include <boost/python.hpp>

#include <string>

namespace quillon::python {

namespace {

namespace bp = boost::python;

// Asks the network thread, so the lock is released: its alert notification may need it.
std::string make_magnet_uri_handle(torrent_handle const& handle) { return make_magnet_uri(handle); }

// Registered without allow_threads, so the interpreter lock stays held throughout, unlike the
// handle form.
std::string make_magnet_uri_ti(torrent_info const& ti) { return make_magnet_uri(ti); }

std::string make_magnet_uri_params(add_torrent_params const& params) { return make_magnet_uri(params); }

add_torrent_params parse_magnet_uri_binding(std::string const& uri) { return parse_magnet_uri(uri); }

template <typename Hash>
bp::object hash_bytes_object(Hash const& h)
{
    // The bytes object gets its own copy, with the length passed so that zero bytes inside a hash
    // are kept. The handle owns the new reference and throws the pending Python error if the
    // allocation gave null.
    return bp::object(bp::handle<>(PyBytes_FromStringAndSize(h.data(), static_cast<Py_ssize_t>(h.size()))));
}

bp::dict parse_magnet_uri_dict(std::string const& uri)
{
    warn_deprecated("parse_magnet_uri_dict() is deprecated");
    add_torrent_params const params = parse_magnet_uri(uri);

    bp::dict d;
    // The key is absent when there is no torrent info; the other keys are set even when their
    // values are empty.
    if (params.ti) d["ti"] = params.ti;
    d["trackers"] = params.trackers;
    d["dht_nodes"] = params.dht_nodes;
    bool const has_v2 = !params.info_hashes.v2.is_all_zeros();
    // The v2 hash wins: a link with both hashes shows its v1 hash under neither key, and a link
    // with neither gives the all-zero v1 value.
    d["info_hashes"] = has_v2 ? hash_bytes_object(params.info_hashes.v2) : hash_bytes_object(params.info_hashes.v1);
    // The 20-byte identity: the v2 hash cut short when there is one.
    d["info_hash"] = hash_bytes_object(params.info_hashes.get_best());
    d["name"] = params.name;
    d["save_path"] = params.save_path;
    d["storage_mode"] = params.storage_mode;
    d["url"] = params.url;
    d["flags"] = params.flags;
    return d;
}

} // namespace

void register_magnet_uri()
{
    bp::def("add_magnet_uri", deprecated("add_magnet_uri", &add_magnet_uri));
    // These three share one name, and the type of the argument picks the overload.
    bp::def("make_magnet_uri", allow_threads(&make_magnet_uri_handle));
    bp::def("make_magnet_uri", &make_magnet_uri_ti);
    bp::def("make_magnet_uri", &make_magnet_uri_params);
    bp::def("parse_magnet_uri", &parse_magnet_uri_binding);
    // Needs no deprecated wrapper, since its body gives the warning.
    bp::def("parse_magnet_uri_dict", &parse_magnet_uri_dict);
}

} // namespace quillon::python
