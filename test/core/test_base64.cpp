#include "quillon/base64.hpp"

#include <gtest/gtest.h>

#include <string>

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
