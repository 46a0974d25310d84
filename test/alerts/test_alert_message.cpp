// Alert messages formatted into fixed buffers: a text that fills the buffer is cut by one.
#include "quillon/aux/alert_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillon::aux {
namespace {

TEST(format_message, cuts_to_one_below_the_buffer)
{
    EXPECT_EQ(format_message(200, "n=%d %s", 5, "x"), "n=5 x");
    EXPECT_EQ(format_message(10, "%s", "123456789"), "123456789");
    EXPECT_EQ(format_message(10, "%s", "1234567890"), "123456789");
    EXPECT_EQ(format_message(300, "%s", std::string(1000, 'a').c_str()), std::string(299, 'a'));
    EXPECT_EQ(format_message(1, "%s", "abc"), "");
}

} // namespace
} // namespace quillon::aux
