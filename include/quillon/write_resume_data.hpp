// Writing add_torrent_params out as resume data or as a .torrent file.
#pragma once

#include <cstdint>
#include <vector>

#include "quillon/add_torrent_params.hpp"
#include "quillon/entry.hpp"
#include "quillon/flags.hpp"

namespace quillon {

using write_torrent_flags_t = bitfield_flag<std::uint32_t, struct write_torrent_flags_tag>;

namespace write_flags {
// A v2 torrent without file_trees is written without "piece layers" instead of failing.
inline constexpr write_torrent_flags_t allow_missing_piece_layer{0x1};
// Leaves out "url-list" and "httpseeds".
inline constexpr write_torrent_flags_t no_http_seeds{0x2};
inline constexpr write_torrent_flags_t include_dht_nodes{0x4};
} // namespace write_flags

// The resume dictionary, always in the packed encodings of file-version 2.
entry write_resume_data(add_torrent_params const& params);
std::vector<char> write_resume_data_buf(add_torrent_params const& params);

// The .torrent dictionary for params.ti with the record's comment, hashes, trackers and seeds.
// Throws system_error: 4 without metadata, 214 when v2 piece layers are missing, 215 when a tree
// does not give one hash per piece.
entry write_torrent_file(add_torrent_params const& params, write_torrent_flags_t flags = {});
std::vector<char> write_torrent_file_buf(add_torrent_params const& params, write_torrent_flags_t flags = {});

} // namespace quillon
