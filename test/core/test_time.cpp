#include "quillon/aux/time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace quillon;
using namespace quillon::aux;

TEST(time, zero_means_not_set)
{
    EXPECT_EQ(posix_to_steady_seconds(0), time_point32{});
    EXPECT_EQ(steady_to_posix_seconds(time_point32{}), 0);
}

TEST(time, posix_round_trips_to_the_second)
{
    std::int64_t const now = posix_time_now();
    // Times long before the steady clock's epoch (boot) give negative steady
    // seconds; they round to the nearest second too, so they round-trip.
    for (std::int64_t offset : {0ll, -1ll, 3600ll, -86400ll, -86400ll * 365 * 10, 86400ll * 365})
    {
        std::int64_t const t = now + offset;
        time_point32 const steady = posix_to_steady_seconds(t);
        EXPECT_EQ(steady_to_posix_seconds(steady), t) << offset;
        // And a second round trip changes nothing.
        EXPECT_EQ(posix_to_steady_seconds(steady_to_posix_seconds(steady)), steady) << offset;
    }
}

TEST(time, steady_now_agrees_with_posix_now)
{
    time_point32 const steady = steady_clock_now();
    auto const exact = std::chrono::duration_cast<std::chrono::seconds>(clock_type::now().time_since_epoch()).count();
    EXPECT_LE(exact - steady.time_since_epoch().count(), 1);
    EXPECT_LE(std::abs(steady_to_posix_seconds(steady) - posix_time_now()), 1);
}

TEST(time, far_posix_times_saturate)
{
    EXPECT_EQ(posix_to_steady_seconds(std::numeric_limits<std::int64_t>::max()).time_since_epoch().count(),
              std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(posix_to_steady_seconds(std::numeric_limits<std::int64_t>::min()).time_since_epoch().count(),
              std::numeric_limits<std::int32_t>::min());
}

// A delay that takes a 32-bit time point past its range stops at the clock's end; every other sum is
// exact.
TEST(time, saturating_add_stops_at_the_ends_of_the_clock)
{
    constexpr std::int32_t most = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t least = std::numeric_limits<std::int32_t>::min();
    struct row
    {
        std::int32_t at;
        std::int64_t delay;
        std::int32_t expected;
    };
    row const rows[] = {
        {1000, 0, 1000},
        {1000, -1, 999},
        {1000, 1800, 2800},
        {1000, most - 1000, most},
        {1000, most, most},
        {1000, std::numeric_limits<std::int64_t>::max(), most},
        {-1000, least + 1000, least},
        {-1000, least, least},
        {1000, std::numeric_limits<std::int64_t>::min(), least},
        {most, most, most},
        {least, least, least},
        {least, most, -1},
    };
    for (row const& r : rows)
        EXPECT_EQ(saturating_add(time_point32{seconds32{r.at}}, r.delay).time_since_epoch().count(), r.expected)
            << r.at << " + " << r.delay;
}
