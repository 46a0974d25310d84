// The download priority of a file or a piece.
#pragma once

#include <cstdint>

#include "quillon/strong_typedef.hpp"

namespace quillon {

// 0 to 7; no higher value is ever stored.
using download_priority_t = strong_typedef<std::uint8_t, struct download_priority_tag>;

inline constexpr download_priority_t dont_download{0};
inline constexpr download_priority_t default_priority{4};
inline constexpr download_priority_t top_priority{7};

} // namespace quillon
