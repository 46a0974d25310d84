// Python client identification and bencoding functions.
#include "bytes.hpp"
#include "python_error.hpp"
#include "registration.hpp"

#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"
#include "quillon/entry.hpp"
#include "quillon/identify_client.hpp"

#include <boost/python/def.hpp>
#include <boost/python/object.hpp>

namespace quillon::python {

namespace bp = boost::python;

namespace {

// Limits for bytes handed in from Python.
constexpr int bdecode_depth_limit = 100;
constexpr int bdecode_token_limit = 2000000;

std::string identify_client_binding(sha1_hash const& peer_id)
{
    warn_deprecated("identify_client is deprecated");
    return identify_client(peer_id);
}

bp::object client_fingerprint_binding(sha1_hash const& peer_id)
{
    warn_deprecated("client_fingerprint is deprecated");
    auto const fp = client_fingerprint(peer_id);
    // An identification without a result becomes None, so scripts must check for it before using
    // the fingerprint.
    return fp ? bp::object(*fp) : bp::object();
}

entry bdecode_binding(bytes const& data)
{
    error_code ec;
    bdecode_node const node = bdecode(data.arr, ec, nullptr, bdecode_depth_limit, bdecode_token_limit);
    // Tested before the node is turned into an entry, so malformed input or input over a limit
    // ends in an exception and not in a partial value.
    if (ec) throw system_error(ec);
    return entry(node);
}

// Bencoded data may hold arbitrary bytes. A std::string result would be converted to a Python str,
// which fails on invalid UTF-8, hence the bytes wrapper.
bytes bencode_binding(entry const& value)
{
    bytes result;
    bencode(result.arr, value);
    return result;
}

} // namespace

void register_utility()
{
    // bdecode takes the bytes wrapper and bencode returns it, so both need these converters by the
    // time they are called.
    register_bytes_converters();
    bp::def("identify_client", &identify_client_binding);
    bp::def("client_fingerprint", &client_fingerprint_binding);
    bp::def("bdecode", &bdecode_binding);
    bp::def("bencode", &bencode_binding);
}

} // namespace quillon::python
