/*
 * Checks padded base64 encoding and the I2P decoder, which uses '-' and '~' for '+' and '/', stops
 * at padding and throws on other characters.
 */
#include "quillon/base64.hpp"

#include "quillon/error_code.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace quillon;

TEST(base64, encode_pads_the_last_group)
{
    EXPECT_EQ(base64encode(""), "");
    EXPECT_EQ(base64encode("f"), "Zg==");
    EXPECT_EQ(base64encode("fo"), "Zm8=");
    EXPECT_EQ(base64encode("foo"), "Zm9v");
    EXPECT_EQ(base64encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64encode("user:pass"), "dXNlcjpwYXNz");
    EXPECT_EQ(base64encode("\xfb\xff"), "+/8=");
}

TEST(base64, i2p_decode_reads_up_to_padding)
{
    EXPECT_EQ(base64decode_i2p("Zm9vYmFy"), "foobar");
    EXPECT_EQ(base64decode_i2p("Zm8="), "fo");
    EXPECT_EQ(base64decode_i2p("Zg==junk"), "f");
    EXPECT_EQ(base64decode_i2p("-~8"), "\xfb\xff");
    EXPECT_EQ(base64decode_i2p(""), "");
    std::string all;
    for (int b = 0; b < 256; ++b) all += char(b);
    std::string text = base64encode(all);
    // The encoder writes the standard alphabet, so its two differing characters are swapped before
    // the I2P decoder can read the text.
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '~' : c;
    EXPECT_EQ(base64decode_i2p(text), all);
}

TEST(base64, i2p_decode_throws_on_standard_alphabet)
{
    for (std::string_view const text : {"+/8=", "Zm9v!"})
    {
        try
        {
            base64decode_i2p(text);
            // Reached only if nothing was thrown; the failure is recorded and the loop goes on to
            // the next text.
            ADD_FAILURE() << text;
        }
        catch (quillon::system_error const& e)
        {
            EXPECT_EQ(e.code(), quillon::errors::invalid_escaped_string);
        }
    }
}
