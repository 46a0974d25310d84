// The session's DHT node and item methods.
#include "session_object.hpp"

#include "bytes.hpp"
#include "gil.hpp"
#include "python_error.hpp"

#include "quillon/bencode.hpp"
#include "quillon/entry.hpp"
#include "quillon/kademlia/item.hpp"

#include <boost/python/args.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace quillon::python {

namespace {

namespace bp = boost::python;

using dht::public_key;
using dht::secret_key;

template <typename Array>
Array key_from(std::string const& text)
{
    Array key;
    std::copy(text.begin(), text.end(), key.begin());
    return key;
}

void add_dht_router(python_session& ses, std::string const& router, int port)
{
    ses.add_dht_router(std::make_pair(router, port));
}

void dht_get_immutable_item(python_session& ses, sha1_hash const& target) { ses.dht_get_item(target); }

void dht_get_mutable_item(python_session& ses, bytes const& key, bytes const& salt)
{
    if (key.arr.size() != public_key().size()) raise_error(PyExc_ValueError, "key has wrong size, should be 32");
    ses.dht_get_item(key_from<public_key>(key.arr), salt.arr);
}

sha1_hash dht_put_immutable_item(python_session& ses, entry data) { return ses.dht_put_item(std::move(data)); }

// Runs on the network thread with engine values only: it owns copies of everything it needs and
// touches no Python object. The item becomes the data, under the next sequence number, signed
// with the caller's keys. An item at the last sequence number has no next one: it is put again as
// found, as a number wrapped below zero would be refused by every node and spoil the key.
struct mutable_item_update
{
    void operator()(entry& value, std::array<char, 64>& signature, std::int64_t& sequence,
                    std::string const& salt) const
    {
        if (sequence == std::numeric_limits<std::int64_t>::max()) return;
        value = data;
        ++sequence;
        std::vector<char> encoded;
        bencode(encoded, value);
        signature = dht::sign_mutable_item(encoded, salt, sequence, key, secret);
    }

    public_key key;
    secret_key secret;
    std::string data;
};

void dht_put_mutable_item(python_session& ses, bytes const& private_key, bytes const& key, bytes const& data,
                          bytes const& salt)
{
    if (private_key.arr.size() != secret_key().size())
        raise_error(PyExc_ValueError, "private key has wrong length, should be 64");
    if (key.arr.size() != public_key().size())
        raise_error(PyExc_ValueError, "public key has wrong length, should be 32");
    public_key const pk = key_from<public_key>(key.arr);
    ses.dht_put_item(pk, mutable_item_update{pk, key_from<secret_key>(private_key.arr), data.arr}, salt.arr);
}

void dht_announce(python_session& ses, sha1_hash const& info_hash, int port, dht::announce_flags_t flags)
{
    ses.dht_announce(info_hash, port, flags);
}

void dht_get_peers(python_session& ses, sha1_hash const& info_hash) { ses.dht_get_peers(info_hash); }

void dht_live_nodes(python_session& ses, sha1_hash const& nid) { ses.dht_live_nodes(nid); }

void dht_sample_infohashes(python_session& ses, aux::udp_endpoint const& ep, sha1_hash const& target)
{
    ses.dht_sample_infohashes(ep, target);
}

} // namespace

void def_session_dht(session_class& cls)
{
    cls.def("add_dht_node", allow_threads(&session_handle::add_dht_node))
        .def("add_dht_router",
             allow_threads(&add_dht_router, (bp::arg("router"), bp::arg("port")), deprecation::of("add_dht_router")))
        .def("is_dht_running", allow_threads(&session_handle::is_dht_running))
        .def("set_dht_settings", allow_threads(&session_handle::set_dht_settings))
        .def("get_dht_settings", allow_threads(&session_handle::get_dht_settings))
        .def("dht_get_immutable_item", allow_threads(&dht_get_immutable_item))
        .def("dht_get_mutable_item", &dht_get_mutable_item)
        .def("dht_put_immutable_item", allow_threads(&dht_put_immutable_item))
        .def("dht_put_mutable_item", &dht_put_mutable_item)
        .def("dht_get_peers", allow_threads(&dht_get_peers))
        .def("dht_announce", &dht_announce, (bp::arg("info_hash"), bp::arg("port") = 0, bp::arg("flags") = 0))
        .def("dht_live_nodes", allow_threads(&dht_live_nodes))
        .def("dht_sample_infohashes", allow_threads(&dht_sample_infohashes));
}

} // namespace quillon::python
