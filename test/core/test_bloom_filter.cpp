// The Bloom filter's bit layout: which key bytes choose which bits, and in which byte they land.
#include "quillon/aux/bloom_filter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quillon::aux {
namespace {

sha1_hash key_of(std::uint8_t k0, std::uint8_t k1, std::uint8_t k2, std::uint8_t k3)
{
    sha1_hash k;
    k[0] = k0;
    k[1] = k1;
    k[2] = k2;
    k[3] = k3;
    // Bytes past the fourth never matter.
    for (std::size_t i = 4; i < 20; ++i) k[i] = static_cast<std::uint8_t>(i * 13);
    return k;
}

// Indexes of the set bits, least significant bit of byte 0 first.
template <std::size_t N>
std::vector<std::size_t> set_bits(bloom_filter<N> const& f)
{
    std::vector<std::size_t> ret;
    auto const bytes = f.bytes();
    for (std::size_t b = 0; b < N * 8; ++b)
        if (bytes[b / 8] & (1 << (b % 8))) ret.push_back(b);
    return ret;
}

TEST(bloom_filter, two_bits_from_the_first_four_key_bytes)
{
    struct row
    {
        sha1_hash key;
        std::vector<std::size_t> bits_256;
        std::vector<std::size_t> bits_32;
    };
    // i1 = k0 + 256 k1, i2 = k2 + 256 k3, each modulo 8 N.
    for (row const& r : {
             row{key_of(3, 0, 9, 0), {3, 9}, {3, 9}},
             row{key_of(1, 2, 0, 7), {1 + 512, 1792}, {0, 1}},
             row{key_of(255, 8, 10, 9), {255, 10 + 256}, {10, 255}},
             row{key_of(7, 0, 7, 0), {7}, {7}},
         })
    {
        bloom_filter<256> big;
        big.set(r.key);
        EXPECT_EQ(set_bits(big), r.bits_256);
        EXPECT_TRUE(big.find(r.key));

        bloom_filter<32> small;
        small.set(r.key);
        EXPECT_EQ(set_bits(small), r.bits_32);
        EXPECT_TRUE(small.find(r.key));
    }
}

TEST(bloom_filter, find_needs_both_bits_and_clear_empties)
{
    bloom_filter<16> f;
    EXPECT_FALSE(f.find(key_of(1, 0, 2, 0)));
    f.set(key_of(1, 0, 50, 0));
    f.set(key_of(60, 0, 2, 0));
    // Each bit of (1, 2) is set, by different keys: a false positive by design.
    EXPECT_TRUE(f.find(key_of(1, 0, 2, 0)));
    EXPECT_FALSE(f.find(key_of(1, 0, 3, 0)));
    EXPECT_EQ(f.bytes()[0], 0x06);
    f.clear();
    EXPECT_FALSE(f.find(key_of(1, 0, 50, 0)));
    EXPECT_EQ(set_bits(f), std::vector<std::size_t>{});
}

} // namespace
} // namespace quillon::aux
