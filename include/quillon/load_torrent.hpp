// Loading .torrent files, buffers and decoded trees into add-torrent parameters.
#pragma once

#include <span>
#include <string>

#include "quillon/add_torrent_params.hpp"
#include "quillon/error_code.hpp"
#include "quillon/torrent_info.hpp"

namespace quillon {

class bdecode_node;

// Each loader gives `ti` with colliding file names renamed, the trackers, web seeds, DHT nodes,
// comment, creator, creation date and the v2 piece layers as per-file trees; a file that stands
// for a magnet link gives what the link gives, without `ti`. On any error the error-code forms
// return default parameters and the others throw system_error.

// A file larger than limits.max_buffer_size fails with metadata_too_large.
add_torrent_params load_torrent_file(std::string const& filename, error_code& ec, decode_limits const& limits = {});
add_torrent_params load_torrent_file(std::string const& filename, decode_limits const& limits = {});

// The buffer need live only for the call.
add_torrent_params load_torrent_buffer(std::span<char const> buffer, error_code& ec, decode_limits const& limits = {});
add_torrent_params load_torrent_buffer(std::span<char const> buffer, decode_limits const& limits = {});

// The tree and its buffer need live only for the call.
add_torrent_params load_torrent_parsed(bdecode_node const& root, error_code& ec, decode_limits const& limits = {});
add_torrent_params load_torrent_parsed(bdecode_node const& root, decode_limits const& limits = {});

} // namespace quillon
