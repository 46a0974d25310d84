#include "quillon/aux/counters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <latch>
#include <numeric>
#include <thread>
#include <vector>

using quillon::aux::counters;

TEST(counters, start_at_zero)
{
    counters c;
    for (int i = 0; i < counters::num_metrics; ++i) EXPECT_EQ(c[i], 0) << i;
}

TEST(counters, index_constants_follow_the_table)
{
    EXPECT_EQ(counters::error_peers, 0);
    EXPECT_EQ(counters::connect_timeouts, 43);
    EXPECT_EQ(counters::num_checking_torrents, counters::num_counters);
    EXPECT_EQ(counters::request_latency, 266);
    EXPECT_EQ(counters::num_queued_tracker_announces, counters::num_metrics - 1);
    EXPECT_EQ(counters::num_metrics, 318);
}

TEST(counters, increment_and_set_return_levels)
{
    counters c;
    EXPECT_EQ(c.inc_stats_counter(counters::sent_bytes, 1500), 1500);
    EXPECT_EQ(c.inc_stats_counter(counters::sent_bytes, 40), 1540);

    EXPECT_EQ(c.inc_stats_counter(counters::num_peers_connected, 3), 3);
    EXPECT_EQ(c.inc_stats_counter(counters::num_peers_connected, -2), 1);
    EXPECT_EQ(c[counters::num_peers_connected], 1);

    c.set_value(counters::dht_nodes, -7);
    EXPECT_EQ(c[counters::dht_nodes], -7);
    c.set_value(counters::dht_nodes, 250);
    EXPECT_EQ(c[counters::dht_nodes], 250);

    // No slot spills into its neighbours.
    EXPECT_EQ(c[counters::sent_bytes - 1], 0);
    EXPECT_EQ(c[counters::sent_bytes + 1], 0);
}

TEST(counters, blend_is_a_truncating_moving_average)
{
    struct blend_case
    {
        std::int64_t old;
        std::int64_t sample;
        int ratio;
        std::int64_t expected;
    };
    blend_case const cases[] = {
        {100, 200, 5, 105},  {100, 0, 5, 95}, {-10, 0, 5, -9}, // truncation toward zero, not down
        {-10, -20, 50, -15}, {7, 1000, 0, 7}, {7, 1000, 100, 1000}, {0, 19, 5, 0},
    };
    for (auto const& tc : cases)
    {
        counters c;
        c.set_value(counters::request_latency, tc.old);
        c.blend_counter(counters::request_latency, tc.sample, tc.ratio);
        EXPECT_EQ(c[counters::request_latency], tc.expected)
            << tc.old << " + " << tc.sample << " at " << tc.ratio << "%";
    }
}

namespace {

constexpr int num_threads = 4;

// Runs body(thread number) on every thread, all released at once so that they overlap.
template <class Body>
void run_threads(Body body)
{
    std::latch start(num_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < num_threads; ++t)
    {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            body(t);
        });
    }
    for (auto& t : threads) t.join();
}

} // namespace

TEST(counters, concurrent_updates_lose_nothing)
{
    constexpr int rounds = 20000;
    counters c;
    std::vector<std::vector<std::int64_t>> seen(num_threads);

    run_threads([&](int t) {
        seen[t].reserve(rounds);
        for (int i = 0; i < rounds; ++i)
        {
            seen[t].push_back(c.inc_stats_counter(counters::recv_bytes, 1));
            c.inc_stats_counter(counters::num_peers_half_open, 1);
            c.inc_stats_counter(counters::num_peers_half_open, -1);
        }
    });

    EXPECT_EQ(c[counters::recv_bytes], num_threads * rounds);
    EXPECT_EQ(c[counters::num_peers_half_open], 0);

    // Each increment saw its own result: together they are exactly 1 .. total.
    std::vector<std::int64_t> all;
    for (auto const& s : seen) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    std::vector<std::int64_t> expected(all.size());
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(all, expected);
}

TEST(counters, concurrent_blends_each_take_effect)
{
    // Every thread folds in the same sample, so the result is independent of the interleaving;
    // a blend computed from a stale value and stored anyway would leave the slot too high.
    // At ratio 1 the slot shrinks by 1 % per blend: from this start it is still far from 0 after
    // all of them, so every lost blend shows. 99 * start must fit in 64 bits.
    constexpr int rounds = 750;
    constexpr std::int64_t start = 90'000'000'000'000'000;
    counters c;
    c.set_value(counters::request_latency, start);

    run_threads([&](int) {
        for (int i = 0; i < rounds; ++i) c.blend_counter(counters::request_latency, 0, 1);
    });

    std::int64_t expected = start;
    for (int i = 0; i < num_threads * rounds; ++i) expected = expected * 99 / 100;
    EXPECT_EQ(c[counters::request_latency], expected);
}
