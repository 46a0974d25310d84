// How far a connection has come with the block it is receiving now.
#pragma once

#include "quillon/strong_typedef.hpp"

namespace quillon::aux {

struct piece_block_progress
{
    piece_index_t piece_index{-1};
    int block_index = -1;
    int bytes_downloaded = 0;
    int full_block_bytes = 0;
};

} // namespace quillon::aux
