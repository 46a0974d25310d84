// Sizes and block addresses as the piece picker tests write them.
#pragma once

#include "quillon/piece_block.hpp"

namespace quillon::test {

inline constexpr int kib = 1024;

inline piece_block blk(int piece, int block) { return {piece_index_t(piece), block}; }

} // namespace quillon::test
