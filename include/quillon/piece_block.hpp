// One block of one piece: what the picker hands out and peers request.
#pragma once

#include <compare>

#include "quillon/strong_typedef.hpp"

namespace quillon {

struct piece_block
{
    piece_index_t piece_index{0};
    // The block's number within its piece.
    int block_index = 0;

    // No block at all.
    static piece_block const invalid;

    friend constexpr auto operator<=>(piece_block const&, piece_block const&) noexcept = default;
};

inline constexpr piece_block piece_block::invalid{piece_index_t(2147483647), 2147483647};

} // namespace quillon
