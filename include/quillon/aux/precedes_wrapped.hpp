// Order of numbers that wrap around: sequence numbers and clock samples.
#pragma once

#include <cstdint>

namespace quillon::aux {

// True when a comes before b within the wrapping range given by mask (0xffff, 0xffffffff):
// the distance forward from a to b is shorter than the distance back.
constexpr bool precedes_wrapped(std::uint32_t a, std::uint32_t b, std::uint32_t mask) noexcept
{
    return ((b - a) & mask) < ((a - b) & mask);
}

} // namespace quillon::aux
