/*
 * Pins the CRC-32C functions to known values, then to one another. The byte-based crc32c_update is
 * the reference for the word forms, and the table version is the reference for the SSE4.2 one.
 * Calls to the SSE4.2 functions come after a check of cpu_sse42_flag, because the instruction does
 * not exist on older processors.
 */
#include "quillon/aux/crc32c.hpp"
#include "quillon/aux/cpuid.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace quillon::aux;

TEST(crc32c, check_values)
{
    // RFC 3720's check value and its 32-byte examples.
    char const digits[] = "123456789";
    // crc32c_update works on the raw register: the caller passes the all-ones start value and
    // inverts the result. The other functions do both themselves.
    EXPECT_EQ(~crc32c_update(0xffffffffu, digits, 9), 0xe3069283u);
    EXPECT_EQ(crc32c_update(0x1234u, digits, 0), 0x1234u);

    std::uint64_t const zeros[4] = {};
    std::uint64_t const ones[4] = {~0ull, ~0ull, ~0ull, ~0ull};
    for (auto* f : {crc32c, crc32c_table})
    {
        EXPECT_EQ(f(zeros, 4), 0x8a9136aau);
        EXPECT_EQ(f(ones, 4), 0x62a8ab43u);
    }
    if (cpu_sse42_flag)
    {
        EXPECT_EQ(crc32c_sse42(zeros, 4), 0x8a9136aau);
        EXPECT_EQ(crc32c_sse42(ones, 4), 0x62a8ab43u);
    }
}

TEST(crc32c, word_forms_are_the_crc_of_their_little_endian_bytes)
{
    unsigned char const bytes[] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(crc32c_word32(0x12345678u), ~crc32c_update(0xffffffffu, reinterpret_cast<char const*>(bytes), 4));

    std::uint64_t const word = 0x0123456789abcdefull;
    unsigned char const word_bytes[] = {0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01};
    EXPECT_EQ(crc32c(&word, 1), ~crc32c_update(0xffffffffu, reinterpret_cast<char const*>(word_bytes), 8));
}

TEST(crc32c, sse42_and_table_paths_agree)
{
    if (!cpu_sse42_flag) GTEST_SKIP() << "no SSE4.2 on this processor";
    std::mt19937_64 rng(99);
    for (int i = 0; i < 2000; ++i)
    {
        auto const v = static_cast<std::uint32_t>(rng());
        ASSERT_EQ(crc32c_word32_sse42(v), crc32c_word32_table(v)) << v;
    }
    std::vector<std::uint64_t> words(40);
    // Length 0 checks that both paths agree on empty input.
    for (int n = 0; n <= 40; ++n)
    {
        for (auto& w : words) w = rng();
        ASSERT_EQ(crc32c_sse42(words.data(), n), crc32c_table(words.data(), n)) << n;
    }
}
