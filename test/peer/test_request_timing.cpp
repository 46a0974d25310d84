// The request time-out, the desired queue size and the queue time.
#include "quillon/aux/request_timing.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "quillon/aux/sliding_average.hpp"

namespace quillon::aux {
namespace {

using namespace std::chrono_literals;

TEST(request_timing, request_timeout)
{
    EXPECT_EQ(request_timeout_seconds(0, 0, 0, 60), 60);
    // One sample of 3000 ms: 3000 + 600 + 999 ms, in whole seconds.
    EXPECT_EQ(request_timeout_seconds(1, 3000, 0, 60), 4);
    // Two or more: four mean deviations.
    EXPECT_EQ(request_timeout_seconds(3, 3000, 500, 60), 5);
    EXPECT_EQ(request_timeout_seconds(5, 100, 0, 60), 2);
    EXPECT_EQ(request_timeout_seconds(1, 500000, 0, 60), 60);
}

TEST(request_timing, a_round_trip_sample_beyond_23_bits_saturates)
{
    struct row
    {
        std::int64_t sample;
        std::int64_t mean;
    } const rows[] = {
        {3000, 3000},
        {0x7ffffe, 0x7ffffe},
        // Stored as 0x1fffffff, which reads back rounded up.
        {0x7fffff, 0x800000},
        {std::int64_t(1) << 40, 0x800000},
        {-(std::int64_t(1) << 40), -0x7fffff},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.sample);
        sliding_average<20> rtt;
        rtt.add_sample(r.sample);
        EXPECT_EQ(rtt.mean(), r.mean);
    }
}

TEST(request_timing, desired_queue_size)
{
    EXPECT_EQ(desired_queue_size(0, 3, 16384, 500, 4, false, false), 2);
    EXPECT_EQ(desired_queue_size(1000000, 3, 16384, 500, 4, false, false), 183);
    EXPECT_EQ(desired_queue_size(1000000, 3, 16384, 100, 4, false, false), 100);
    EXPECT_EQ(desired_queue_size(1000000, 3, 16384, 500, 4, true, false), 1);
    // Slow start keeps the value the received blocks grew.
    EXPECT_EQ(desired_queue_size(1000000, 3, 16384, 500, 9, false, true), 9);
    EXPECT_EQ(desired_queue_size(2147483647, 3, 1, 65535, 4, false, false), 65535);
}

TEST(request_timing, download_queue_time_is_bytes_over_rate)
{
    EXPECT_EQ(download_queue_time(0, 0, 0, 16384, 50), 0ms);
    // 100,000 outstanding bytes at 50,000 B/s take 2 s; two time-critical blocks add 32768 bytes.
    EXPECT_EQ(download_queue_time(100000, 0, 0, 16384, 50000), 2000ms);
    EXPECT_EQ(download_queue_time(100000, 0, 2, 16384, 50000), 2655ms);
    EXPECT_EQ(download_queue_time(100000, 50000, 0, 16384, 50000), 3000ms);
}

TEST(request_timing, download_queue_rate)
{
    queue_time_rate in;
    in.download_rate = 10;
    EXPECT_EQ(download_queue_rate(in), 50);
    in.download_rate = 5000;
    EXPECT_EQ(download_queue_rate(in), 5000);
    in.idle_over_30s = true;
    in.download_rate_peak = 80000;
    EXPECT_EQ(download_queue_rate(in), 80000);
    in.idle_over_30s = false;
    in.just_unchoked = true;
    in.torrent_download_rate = 90000;
    in.num_peers_down_requests = 3;
    EXPECT_EQ(download_queue_rate(in), 30000);
    in.num_peers_down_requests = 0;
    EXPECT_EQ(download_queue_rate(in), 90000);
    in.uploaded_payload = 32768;
    EXPECT_EQ(download_queue_rate(in), 5000);
}

} // namespace
} // namespace quillon::aux
