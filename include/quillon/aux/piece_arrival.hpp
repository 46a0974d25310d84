// When a piece being downloaded should have all its blocks in, for announcing it before it completes.
#pragma once

#include <optional>

#include "quillon/aux/piece_picker.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

// The longest queue time (`download_queue_time`: its requests outstanding over its download rate)
// of the connections the piece's outstanding blocks are asked of. Empty when that cannot be told:
// no block is outstanding, one still waits to be picked, or one is asked of a peer not connected.
std::optional<time_duration> time_until_piece_arrives(piece_picker const& picker, piece_index_t piece);

} // namespace quillon::aux
