// Python load_torrent functions: .torrent files and buffers into add_torrent_params.
#include "bytes.hpp"
#include "converters.hpp"
#include "registration.hpp"

#include "quillon/bdecode.hpp"
#include "quillon/load_torrent.hpp"

#include <boost/python/def.hpp>

#include <span>
#include <string>

namespace quillon::python {

namespace {

namespace bp = boost::python;

// A function pointer carries no default arguments and cannot stand for several overloads, so each
// argument count gets a wrapper of its own with one fixed signature.
add_torrent_params load_torrent_params_file(std::string const& filename) { return load_torrent_file(filename); }

add_torrent_params load_file_limits(std::string const& filename, decode_limits const& limits)
{
    return load_torrent_file(filename, limits);
}

// The span borrows the storage of buffer.arr without copying it; the converted argument lives
// until the wrapper returns, which covers the whole parse.
add_torrent_params load_buffer(bytes const& buffer) { return load_torrent_buffer(std::span<char const>(buffer.arr)); }

add_torrent_params load_buffer_limits(bytes const& buffer, decode_limits const& limits)
{
    return load_torrent_buffer(std::span<char const>(buffer.arr), limits);
}

// No Python value converts to a decoded tree: these names exist and refuse every argument.
add_torrent_params load_parsed(bdecode_node const& root) { return load_torrent_parsed(root); }

add_torrent_params load_parsed_limits(bdecode_node const& root, decode_limits const& limits)
{
    return load_torrent_parsed(root, limits);
}

} // namespace

void register_load_torrent()
{
    // A second def under the same name adds an overload. The library tries the latest one first,
    // and a call with only a filename fails its argument count and falls to the one-argument form.
    bp::def("load_torrent_file", &load_torrent_params_file);
    bp::def("load_torrent_file", &load_file_limits);
    bp::def("load_torrent_buffer", &load_buffer);
    bp::def("load_torrent_buffer", &load_buffer_limits);
    bp::def("load_torrent_parsed", &load_parsed);
    bp::def("load_torrent_parsed", &load_parsed_limits);
}

} // namespace quillon::python
