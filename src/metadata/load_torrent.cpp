// Loading .torrent files, buffers and decoded trees into add-torrent parameters.
#include "quillon/load_torrent.hpp"

#include <new>
#include <vector>

#include "quillon/aux/load_file.hpp"
#include "quillon/aux/parse_torrent_file.hpp"
#include "quillon/aux/resolve_duplicate_filenames.hpp"
#include "quillon/bdecode.hpp"

namespace quillon {
namespace {

// Runs a load with a fresh error code and turns a code left set into a system_error, so each
// throwing form shares all its work with the form that reports through `ec`.
template <typename Loader>
add_torrent_params throw_on_error(Loader const& load)
{
    error_code ec;
    add_torrent_params params = load(ec);
    if (ec) throw system_error(ec);
    return params;
}

} // namespace

// The three forms that take `ec` are a chain: file to buffer, buffer to decoded tree, tree to
// parameters. The first failure ends it with empty parameters and `ec` set.
add_torrent_params load_torrent_file(std::string const& filename, error_code& ec, decode_limits const& limits)
{
    std::vector<char> buffer;
    // A file larger than max_buffer_size is refused from its size, before the buffer grows.
    aux::load_file(filename, buffer, ec, limits.max_buffer_size);
    if (ec) return {};
    return load_torrent_buffer(buffer, ec, limits);
}

add_torrent_params load_torrent_file(std::string const& filename, decode_limits const& limits)
{
    return throw_on_error([&](error_code& ec) { return load_torrent_file(filename, ec, limits); });
}

add_torrent_params load_torrent_buffer(std::span<char const> buffer, error_code& ec, decode_limits const& limits)
{
    bdecode_node const root = bdecode(buffer, ec, nullptr, limits.max_decode_depth, limits.max_decode_tokens);
    if (ec) return {};
    return load_torrent_parsed(root, ec, limits);
}

add_torrent_params load_torrent_buffer(std::span<char const> buffer, decode_limits const& limits)
{
    return throw_on_error([&](error_code& ec) { return load_torrent_buffer(buffer, ec, limits); });
}

add_torrent_params load_torrent_parsed(bdecode_node const& root, error_code& ec, decode_limits const& limits)
{
    ec.clear();
    // A hostile file may ask for more memory than there is: that is a failed load, not a throw.
    try
    {
        // Filled by the parser as it goes; on an error it is dropped, so callers never get
        // half-read parameters.
        add_torrent_params params;
        std::shared_ptr<torrent_info> ti = aux::parse_torrent_file(root, ec, limits, params);
        if (ec) return {};

        // The parser may return no torrent_info without an error; the parameters then go back with
        // `ti` unset.
        if (ti)
        {
            // The renames are worked out in full before the first is applied, and `ti` is attached
            // only after the last.
            auto const renames = aux::resolve_duplicate_filenames(ti->orig_files(), limits.max_duplicate_filenames, ec);
            if (ec) return {};
            for (auto const& [file, path] : renames) ti->rename_file(file, path);
            params.ti = std::move(ti);
        }
        return params;
    }
    catch (std::bad_alloc const&)
    {
        ec = errors::no_memory;
        return {};
    }
}

add_torrent_params load_torrent_parsed(bdecode_node const& root, decode_limits const& limits)
{
    return throw_on_error([&](error_code& ec) { return load_torrent_parsed(root, ec, limits); });
}

} // namespace quillon
