/*
 * Checks base32 decoding against fixed texts, where invalid input gives an empty string, and the
 * unpadded I2P encoder by decoding its output again.
 */
#include "quillon/base32.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace quillon;

TEST(base32, decode_cases)
{
    struct row
    {
        std::string text;
        std::string bytes;
    };
    row const rows[] = {
        {"", ""},
        {"MY======", "f"},
        {"MZXQ====", "fo"},
        {"MZXW6===", "foo"},
        {"MZXW6YQ=", "foob"},
        {"MZXW6YTB", "fooba"},
        {"MZXW6YTBOI======", "foobar"},
        {"mzxw6ytboi", "foobar"},   // lower case, unpadded last group
        {"MY======MY======", "ff"}, // decoding goes on after padding
        {"1Q======", "D"},          // '1' reads as 'I'
        {"IQ======", "D"},
        {"MZXW0YTB", ""}, // '0' is outside the alphabet
        {"MZXW8YTB", ""},
        {"MZXW6YT!", ""},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(base32decode(r.text), r.bytes);
    }
}

TEST(base32, i2p_encoding_round_trips_without_padding)
{
    std::string bytes;
    // The checks run before the append below, so bytes holds n bytes here, from 0 to 12.
    for (int n = 0; n <= 12; ++n)
    {
        std::string const text = base32encode_i2p(bytes);
        EXPECT_EQ(text.find('='), std::string::npos);
        // Eight bits per byte at five per character, rounded up: 6 bytes give (48 + 4) / 5 = 10.
        EXPECT_EQ(text.size(), (n * 8 + 4) / 5);
        EXPECT_EQ(base32decode(text), bytes) << text;
        bytes += char(0x9d * n + 0x41);
    }
    EXPECT_EQ(base32encode_i2p("foobar"), "mzxw6ytboi");
    EXPECT_EQ(base32encode_i2p(std::string(32, '\0')).size(), 52u);
}
