// Hexadecimal text in both directions.
#include "quillon/hex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace std::string_view_literals;

TEST(hex, to_hex_is_lower_case_high_nibble_first)
{
    EXPECT_EQ(quillon::to_hex("\x00\xab\xff"sv), "00abff");
    EXPECT_EQ(quillon::to_hex(""sv), "");

    // Six digits fill the buffer up to the terminator already there, so the comparison holds
    // whether or not one is written.
    char buf[7] = "zzzzzz";
    quillon::to_hex("\x00\xab\xff"sv, buf);
    EXPECT_STREQ(buf, "00abff");
}

TEST(hex, from_hex_accepts_both_cases_and_round_trips)
{
    char out[3] = {};
    ASSERT_TRUE(quillon::from_hex("00AbfF", out));
    EXPECT_EQ(std::string_view(out, 3), "\x00\xab\xff"sv);
    EXPECT_TRUE(quillon::from_hex("", out));

    std::string all;
    // Covers the 256 byte values, zero included.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    std::string back(all.size(), '\0');
    ASSERT_TRUE(quillon::from_hex(quillon::to_hex(all), back.data()));
    EXPECT_EQ(back, all);
}

TEST(hex, from_hex_failures_keep_what_was_written)
{
    // Odd length: the last high nibble is written before the failure.
    char out[2] = {};
    EXPECT_FALSE(quillon::from_hex("abc", out));
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xab);
    EXPECT_EQ(static_cast<unsigned char>(out[1]), 0xc0);

    char bad[2] = {'x', 'x'};
    // The 0 is stored as a high nibble before g fails, hence the zero byte; the second call fails
    // on its first digit.
    EXPECT_FALSE(quillon::from_hex("0g", bad));
    EXPECT_EQ(bad[0], '\0');
    EXPECT_FALSE(quillon::from_hex("g0", bad));
}

TEST(hex, digit_values)
{
    EXPECT_EQ(quillon::hex_digit_value('0'), 0);
    EXPECT_EQ(quillon::hex_digit_value('9'), 9);
    EXPECT_EQ(quillon::hex_digit_value('a'), 10);
    EXPECT_EQ(quillon::hex_digit_value('F'), 15);
    // Mostly neighbours of the digit ranges, such as / before 0 and @ before A, plus a byte above
    // 0x7f, which is negative where char is signed.
    for (char c : "gG/:@`\x80 "sv) EXPECT_EQ(quillon::hex_digit_value(c), -1) << int(c);
}
