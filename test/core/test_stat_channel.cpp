// A statistics channel's count of the current second and its running rate, up to the top of their
// range.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "quillon/aux/stat_channel.hpp"

namespace quillon {
namespace {

TEST(stat_channel, counts_a_second_and_folds_it_into_the_rate)
{
    struct row
    {
        std::vector<int> adds;
        int elapsed_ms;
        std::int32_t counter;
        std::int32_t rate;
        std::int64_t total;
    };
    row const rows[] = {
        {{1000}, 1000, 1000, 200, 1000},
        {{600, 400}, 500, 1000, 400, 1000},
        {{1000}, -5, 1000, 200000, 1000}, // an interval below 1 ms counts as 1 ms
        // A second that gathers more than an int holds stops at its top, and so does the rate.
        {{INT_MAX, 1}, 1000, INT_MAX, 429496729, std::int64_t{INT_MAX} + 1},
        {{INT_MAX}, 1, INT_MAX, INT_MAX, INT_MAX},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(testing::PrintToString(r.adds) + " " + std::to_string(r.elapsed_ms));
        aux::stat_channel c;
        for (int const bytes : r.adds) c.add(bytes);
        EXPECT_EQ(c.m_counter, r.counter);
        EXPECT_EQ(c.m_total, r.total);
        c.second_tick(r.elapsed_ms);
        EXPECT_EQ(c.m_rate, r.rate);
        EXPECT_EQ(c.m_counter, 0);
    }
}

} // namespace
} // namespace quillon
