// Refilling a rate-limited channel: rounding, the three-second cap and saturation.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "quillon/aux/bandwidth_channel.hpp"

namespace quillon {
namespace {

TEST(bandwidth_channel, update_quota)
{
    struct row
    {
        int limit;
        int used_before; // quota taken before the update
        int dt_ms;
        std::int64_t quota_left;
        int distribute;
    };
    row const rows[] = {
        {1000, 0, 500, 500, 500},
        {1000, 0, 1, 1, 1}, // (1000 + 500) / 1000
        {1000, 0, 0, 0, 0},
        {1000, 0, 10000, 3000, 3000}, // at most three seconds accumulate
        {1000, 2000, 500, -1500, 0},
        {0, 0, 500, 0, 0}, // unlimited channels keep no quota
        {2147483646, 0, 3000, INT_MAX, INT_MAX},
        {2147483646, -2147483646, 1000, INT_MAX, INT_MAX}, // the add alone passes INT_MAX - quota
    };
    for (row const& r : rows)
    {
        aux::bandwidth_channel c;
        c.set_limit(r.limit);
        c.use_quota(r.used_before);
        c.update_quota(r.dt_ms);
        EXPECT_EQ(c.quota_left(), r.quota_left) << r.limit << " " << r.used_before << " " << r.dt_ms;
        EXPECT_EQ(c.distribute_quota, r.distribute) << r.limit << " " << r.used_before << " " << r.dt_ms;
    }
}

TEST(bandwidth_channel, quota_is_kept_only_while_limited)
{
    aux::bandwidth_channel c;
    c.use_quota(100);
    c.return_quota(30);
    EXPECT_EQ(c.quota_left(), 0);
    c.set_limit(1000);
    c.update_quota(2000);
    c.use_quota(100);
    c.return_quota(30);
    EXPECT_EQ(c.quota_left(), 1930);
    // A request waits when it would leave less than a second's worth.
    EXPECT_FALSE(c.need_queueing(930));
    EXPECT_TRUE(c.need_queueing(931));
}

// Bytes of `request` sized requests a channel with a full reserve lets through before one waits.
std::int64_t passed_at_once(int limit, int request)
{
    aux::bandwidth_channel c;
    c.set_limit(limit);
    c.update_quota(3000);
    std::int64_t passed = 0;
    while (passed <= INT_MAX && !c.need_queueing(request))
    {
        c.use_quota(request);
        passed += request;
    }
    return passed;
}

// Up to the top of the int range: a limit within a request of INT_MAX too lets requests through at
// once, and never fewer than a lower limit does.
TEST(bandwidth_channel, a_higher_limit_lets_at_least_as_much_through_at_once)
{
    constexpr int request = 16384;
    int const ascending_limits[] = {
        10000,     100000000,
        715827882, // the largest limit whose three seconds fit in the quota
        715827883, 1000000000, INT_MAX - request - 1, INT_MAX - request, INT_MAX - request + 1, INT_MAX - 1,
    };
    EXPECT_EQ(passed_at_once(10000, request), 16384); // keeps a second's worth of the 30,000 back
    EXPECT_EQ(passed_at_once(100000000, request), 199999488);
    std::int64_t lower = 0;
    for (int const limit : ascending_limits)
    {
        std::int64_t const passed = passed_at_once(limit, request);
        EXPECT_GE(passed, lower) << limit;
        EXPECT_GT(passed, 0) << limit;
        lower = passed;
    }
}

} // namespace
} // namespace quillon
