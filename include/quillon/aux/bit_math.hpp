// Bit counts used by the hash arithmetic.
#pragma once

#include <cstdint>
#include <span>

namespace quillon::aux {

// Zero bits before the first one bit of words stored in network byte order, read first to last
// and each from its most significant bit; 32 per word when all are zero.
int count_leading_zeros(std::span<std::uint32_t const> words) noexcept;

// Position of the highest set bit; 0 for 0 and 1.
int log2_floor(std::uint32_t v) noexcept;

} // namespace quillon::aux
