// The names of failed operations.
#include "quillon/operations.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quillon {
namespace {

TEST(operation_name, names_by_value_and_past_the_end)
{
    std::set<std::string> names;
    // insert returns false in second when the name is already in the set, so two of the 47 values
    // sharing a name fail here, with the later value printed.
    for (int op = 0; op <= 46; ++op) EXPECT_TRUE(names.insert(operation_name(operation_t(op))).second) << op;
    EXPECT_STREQ(operation_name(operation_t::unknown), "unknown");
    EXPECT_STREQ(operation_name(operation_t(41)), "sock_option");
    EXPECT_STREQ(operation_name(operation_t(46)), "file_truncate");
    // 47 is the first value past file_truncate at 46, so it checks the exact end of the names.
    for (int op : {47, 100, 255}) EXPECT_STREQ(operation_name(operation_t(op)), "unknown operation") << op;
}

} // namespace
} // namespace quillon
