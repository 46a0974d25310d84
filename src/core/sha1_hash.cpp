// Shifting digests: big-endian numbers held in network-order words.
#include "quillon/sha1_hash.hpp"

#include <algorithm>

namespace quillon::aux {

// Shifts a multi-word big-endian number left in place by n bits: whole words move first, then the
// remaining 0 to 31 bits, each word taking its low bits from the next one.
void bits_shift_left(std::span<std::uint32_t> number, int n) noexcept
{
    std::size_t const words = number.size();
    std::size_t const word_shift = static_cast<std::size_t>(n) / 32;
    // An empty span also ends here, so words - 1 below cannot wrap.
    if (n < 0 || word_shift >= words)
    {
        std::fill(number.begin(), number.end(), 0u);
        return;
    }
    if (word_shift > 0)
    {
        std::copy(number.begin() + static_cast<std::ptrdiff_t>(word_shift), number.end(), number.begin());
        std::fill(number.end() - static_cast<std::ptrdiff_t>(word_shift), number.end(), 0u);
    }
    int const s = n % 32;
    // Shifting a 32-bit word by 32 - 0 would be undefined.
    if (s == 0) return;
    using boost::endian::big_to_native;
    using boost::endian::native_to_big;
    for (std::size_t i = 0; i + 1 < words; ++i)
    {
        number[i] = native_to_big((big_to_native(number[i]) << s) | (big_to_native(number[i + 1]) >> (32 - s)));
    }
    number[words - 1] = native_to_big(big_to_native(number[words - 1]) << s);
}

} // namespace quillon::aux
