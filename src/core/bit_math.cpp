// Bit counts used by the hash arithmetic.
#include "quillon/aux/bit_math.hpp"

#include <boost/endian/conversion.hpp>

#include <bit>

namespace quillon::aux {

// Measures the zeros before the first set bit in a run of big-endian words, 32 per zero word, and
// a floor log2 that maps 0 to 0.
int count_leading_zeros(std::span<std::uint32_t const> words) noexcept
{
    int zeros = 0;
    for (std::uint32_t w : words)
    {
        if (w != 0) return zeros + std::countl_zero(boost::endian::big_to_native(w));
        zeros += 32;
    }
    return zeros;
}

int log2_floor(std::uint32_t v) noexcept { return std::bit_width(v | 1u) - 1; }

} // namespace quillon::aux
