// Flags of a piece handed to a torrent by the host.
#pragma once

#include <cstdint>

#include "quillon/flags.hpp"

namespace quillon {

using add_piece_flags_t = bitfield_flag<std::uint8_t, struct add_piece_flags_tag>;

namespace add_piece_flags {
// Blocks the torrent already has are written again.
inline constexpr add_piece_flags_t overwrite_existing{1};
} // namespace add_piece_flags

} // namespace quillon
