// A byte range of a torrent in the piece view: piece, offset inside it, length.
#pragma once

#include <cstdint>

#include "quillon/strong_typedef.hpp"

namespace quillon {

struct peer_request
{
    piece_index_t piece{0};
    std::int32_t start = 0;
    std::int32_t length = 0;

    constexpr bool operator==(peer_request const&) const noexcept = default;
};

} // namespace quillon
