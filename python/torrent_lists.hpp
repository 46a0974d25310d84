// Python lists of a torrent's peers, download queue, trackers and file progress: built once here
// for the torrent handle and for the alerts that carry the same records.
#pragma once

#include <boost/python/list.hpp>

#include <cstdint>
#include <vector>

namespace quillon {
struct announce_entry;
struct partial_piece_info;
struct peer_info;
} // namespace quillon

namespace quillon::python {

// One peer_info object (a copy) per record; needs the peer_info class registered.
boost::python::list peer_info_list(std::vector<peer_info> const& peers);

// One dict per piece: piece_index, blocks_in_piece and blocks, one dict per block with state,
// num_peers, bytes_progress, block_size and peer.
boost::python::list download_queue_list(std::vector<partial_piece_info> const& pieces);

// One dict per tracker: url, trackerid, tier, fail_limit, source, verified, the first endpoint's
// v1 announce state, endpoints (each with both info-hash slots) and send_stats.
boost::python::list tracker_list(std::vector<announce_entry> const& trackers);

// One int per file, in file order.
boost::python::list file_progress_list(std::vector<std::int64_t> const& progress);

} // namespace quillon::python
