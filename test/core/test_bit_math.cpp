// Bit counts used by the hash arithmetic.
#include "quillon/aux/bit_math.hpp"

#include <boost/endian/conversion.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

using quillon::aux::count_leading_zeros;
using quillon::aux::log2_floor;

namespace {
// Puts the most significant byte first in memory; on a big-endian machine the value is unchanged.
std::uint32_t network(std::uint32_t v) { return boost::endian::native_to_big(v); }
} // namespace

TEST(bit_math, count_leading_zeros_reads_network_order)
{
    std::array<std::uint32_t, 1> one{network(1)};
    EXPECT_EQ(count_leading_zeros(one), 31);
    std::array<std::uint32_t, 2> zeros{};
    EXPECT_EQ(count_leading_zeros(zeros), 64);
    // The zero word gives 32 and 0x00800000 gives 8 more; the last word must not count once a set
    // bit is found.
    std::array<std::uint32_t, 3> later{0, network(0x00800000), network(0xffffffff)};
    EXPECT_EQ(count_leading_zeros(later), 32 + 8);
    std::array<std::uint32_t, 1> top{network(0x80000000)};
    EXPECT_EQ(count_leading_zeros(top), 0);
    EXPECT_EQ(count_leading_zeros({}), 0);
}

TEST(bit_math, log2_floor_is_highest_set_bit)
{
    // Zero has no set bit and gives 0, the same result as for 1.
    EXPECT_EQ(log2_floor(0), 0);
    EXPECT_EQ(log2_floor(1), 0);
    EXPECT_EQ(log2_floor(2), 1);
    EXPECT_EQ(log2_floor(3), 1);
    EXPECT_EQ(log2_floor(0x80000000u), 31);
    EXPECT_EQ(log2_floor(0xffffffffu), 31);
    // Starts at 1 because p - 1 would be 0 for bit 0. For bit 5, the values 31, 32 and 33 give 4,
    // 5 and 5.
    for (int bit = 1; bit < 32; ++bit)
    {
        std::uint32_t const p = std::uint32_t{1} << bit;
        EXPECT_EQ(log2_floor(p), bit);
        EXPECT_EQ(log2_floor(p - 1), bit - 1);
        EXPECT_EQ(log2_floor(p + 1), bit);
    }
}
