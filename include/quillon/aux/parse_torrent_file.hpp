// Reading the outer dictionary of a .torrent file into a torrent_info and add-torrent parameters.
#pragma once

#include <memory>

#include "quillon/error_code.hpp"
#include "quillon/torrent_info.hpp"

namespace quillon {

class bdecode_node;
struct add_torrent_params;

namespace aux {

// Parses the "info" dictionary into a new torrent_info and fills `params` from the outer keys
// (trackers, web seeds, nodes, comment, creator, creation date, v2 piece layers). Null when the
// file stands for a magnet link ("magnet-uri" without "info"; `params` then holds what the link
// gives) and on error. On error `params` may be partly filled and is to be dropped.
std::shared_ptr<torrent_info> parse_torrent_file(bdecode_node const& root, error_code& ec, decode_limits const& limits,
                                                 add_torrent_params& params);

} // namespace aux
} // namespace quillon
