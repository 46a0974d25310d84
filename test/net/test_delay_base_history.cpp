#include "quillon/aux/delay_base_history.hpp"

#include <gtest/gtest.h>

namespace quillon::aux {
namespace {

TEST(delay_base_history, base_follows_the_smallest_sample)
{
    delay_base_history h;
    EXPECT_FALSE(h.initialized());
    EXPECT_EQ(h.record_sample(1000, false), 0);
    EXPECT_TRUE(h.initialized());
    EXPECT_EQ(h.record_sample(990, false), 0);
    EXPECT_EQ(h.base(), 990u);
    EXPECT_EQ(h.record_sample(1010, false), 20);
}

TEST(delay_base_history, compares_across_the_wrap)
{
    delay_base_history h;
    h.record_sample(0xfffffff0u, false);
    EXPECT_EQ(h.record_sample(5, false), 21);
    EXPECT_EQ(h.base(), 0xfffffff0u);
}

TEST(delay_base_history, steps_only_after_more_than_120_samples)
{
    // The first sample fills all 20 slots; the base leaves it only when every slot was stepped past.
    auto records_until_base_moves = [](bool step) {
        delay_base_history h;
        h.record_sample(100, false);
        int n = 0;
        while (h.base() == 100u && n < 10000)
        {
            h.record_sample(600, step);
            ++n;
        }
        return n;
    };
    // First step at the 121st sample after the first, then one every 121 samples: 20 steps.
    EXPECT_EQ(records_until_base_moves(true), 120 + 19 * 121);
    EXPECT_EQ(records_until_base_moves(false), 10000);
}

TEST(delay_base_history, shift_base_raises_slots_below_it)
{
    delay_base_history h;
    h.record_sample(1000, false);
    h.shift_base(10);
    EXPECT_EQ(h.base(), 1010u);
    EXPECT_EQ(h.record_sample(1010, false), 0);
    h.shift_base(-10);
    EXPECT_EQ(h.base(), 1000u);
    // Slots stay at 1010: a sample of 1005 is below them but above the base.
    EXPECT_EQ(h.record_sample(1005, false), 5);
}

} // namespace
} // namespace quillon::aux
