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

} // namespace
} // namespace quillon
