// The running average of how long pieces with a deadline take, and the horizon and time-out planned
// from it, for pieces of seconds and of days.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "quillon/aux/piece_time_average.hpp"

namespace quillon {
namespace {

constexpr std::int64_t day_ms = 24 * 3600 * 1000;

TEST(piece_time_average, folds_piece_times_into_the_average_and_deviation)
{
    struct row
    {
        std::vector<std::int64_t> times_ms;
        int average;
        int deviation;
        std::int64_t horizon_ms;
        std::int64_t timeout_ms;
    };
    row const rows[] = {
        {{}, 0, 0, 1000, 1},
        {{1000}, 1000, 0, 2000, 1000},
        {{1000, 2000}, 1100, 1000, 6100, 1600},
        {{1000, 2000, 500}, 1040, 960, 5880, 1520},
        // Three days each: nine times the average passes the int range.
        {{3 * day_ms, 3 * day_ms}, 259200000, 0, 259201000, 259200000},
        // Four deviations pass it.
        {{1000, 600000000}, 60000900, 599999000, 2459997900, 360000400},
        // A piece of thirty days counts as the longest time an int holds.
        {{30 * day_ms}, INT_MAX, 0, std::int64_t{INT_MAX} + 1000, INT_MAX},
        {{30 * day_ms, 1000}, 1932735382, INT_MAX - 1000, 10522666970, 3006476705},
    };
    for (row const& r : rows)
    {
        aux::piece_time_average a;
        for (std::int64_t const t : r.times_ms) a.add(t);
        SCOPED_TRACE(testing::PrintToString(r.times_ms));
        EXPECT_EQ(a.average, r.average);
        EXPECT_EQ(a.deviation, r.deviation);
        EXPECT_EQ(a.horizon_ms(), r.horizon_ms);
        EXPECT_EQ(a.timeout_ms(), r.timeout_ms);
    }
}

} // namespace
} // namespace quillon
