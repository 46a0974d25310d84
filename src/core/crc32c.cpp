// CRC-32C: the table path, the SSE4.2 path and the choice between them.
#include "quillon/aux/crc32c.hpp"

#include <array>

#include <boost/endian/conversion.hpp>

#include "quillon/aux/cpuid.hpp"

#if defined(__x86_64__)
#include <nmmintrin.h>
// Computes CRC-32C over 64-bit words or one 32-bit value, by table or by the SSE4.2 instructions,
// with equal results. Both paths start from 0xffffffff and invert the final register. The public
// functions choose a path at each call from cpu_sse42_flag, while this macro decides at compile
// time whether the instructions are built in or the SSE4.2 names forward to the table.
#define QUILLON_HAS_SSE42_PATH 1
#else
#define QUILLON_HAS_SSE42_PATH 0
#endif

namespace quillon::aux {
namespace {

// The reflected CRC of each single byte under the polynomial 0x82F63B78.
constexpr std::array<std::uint32_t, 256> crc_table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i)
    {
        std::uint32_t c = i;
        // A 1 shifted out of the low end folds in the polynomial. For i = 128, seven shifts leave
        // 1 and the eighth gives 0x82f63b78.
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
        table[i] = c;
    }
    return table;
}();
static_assert(crc_table[1] == 0xf26b8303u && crc_table[128] == 0x82f63b78u);

} // namespace

// Works on the raw register: callers supply the starting value and do the final inversion, so a
// length of 0 returns crc unchanged.
std::uint32_t crc32c_update(std::uint32_t crc, char const* bytes, std::size_t length) noexcept
{
    for (std::size_t i = 0; i < length; ++i)
        crc = (crc >> 8) ^ crc_table[(crc ^ static_cast<std::uint8_t>(bytes[i])) & 0xff];
    return crc;
}

std::uint32_t crc32c_table(std::uint64_t const* words, int num_words) noexcept
{
    std::size_t const length = static_cast<std::size_t>(num_words) * sizeof(std::uint64_t);
    return ~crc32c_update(0xffffffffu, reinterpret_cast<char const*>(words), length);
}

std::uint32_t crc32c_word32_table(std::uint32_t value) noexcept
{
    // The low byte must be fed first, as the CRC32 instruction does, or big-endian hosts would get
    // a different sum.
    std::uint32_t const little = boost::endian::native_to_little(value);
    return ~crc32c_update(0xffffffffu, reinterpret_cast<char const*>(&little), sizeof(little));
}

#if QUILLON_HAS_SSE42_PATH

[[gnu::target("sse4.2")]] std::uint32_t crc32c_sse42(std::uint64_t const* words, int num_words) noexcept
{
    // The instruction takes a 64-bit register but leaves its upper half zero, so the narrowing
    // below loses nothing.
    std::uint64_t crc = 0xffffffffu;
    for (int i = 0; i < num_words; ++i) crc = _mm_crc32_u64(crc, words[i]);
    return ~static_cast<std::uint32_t>(crc);
}

[[gnu::target("sse4.2")]] std::uint32_t crc32c_word32_sse42(std::uint32_t value) noexcept
{
    return ~_mm_crc32_u32(0xffffffffu, value);
}

#else

// Without the 64-bit CRC32 instruction the table serves.
std::uint32_t crc32c_sse42(std::uint64_t const* words, int num_words) noexcept
{
    return crc32c_table(words, num_words);
}
std::uint32_t crc32c_word32_sse42(std::uint32_t value) noexcept { return crc32c_word32_table(value); }

#endif

std::uint32_t crc32c(std::uint64_t const* words, int num_words) noexcept
{
    return cpu_sse42_flag ? crc32c_sse42(words, num_words) : crc32c_table(words, num_words);
}

std::uint32_t crc32c_word32(std::uint32_t value) noexcept
{
    return cpu_sse42_flag ? crc32c_word32_sse42(value) : crc32c_word32_table(value);
}

} // namespace quillon::aux

#undef QUILLON_HAS_SSE42_PATH
