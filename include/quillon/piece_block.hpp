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

    friend constexpr auto operator<=>(piece_block const&, piece_block const&) noexcept = default;
};

} // namespace quillon
