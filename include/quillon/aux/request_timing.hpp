// The numbers that pace a connection's block requests: the request time-out the round trips
// yield, how many requests to keep outstanding and how long they should take.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillon::aux {

// In whole seconds, from the round trips' sample count, mean and mean deviation in milliseconds:
// the setting until round trips are known, then mean plus deviation (a fifth of the mean for one
// sample, four mean deviations after), rounded up, at most the setting, at least 2.
int request_timeout_seconds(int num_samples, std::int64_t mean_ms, std::int64_t avg_deviation_ms,
                            int request_timeout_setting) noexcept;

// Requests to keep outstanding: `request_queue_time` seconds of the download rate in blocks, in
// [2, max_out_request_queue]. A snubbed peer gets 1; during slow start the current value stays.
int desired_queue_size(int download_rate, int request_queue_time, int block_size, int max_out_request_queue,
                       int current, bool snubbed, bool slow_start) noexcept;

// The rate that `download_queue_time` divides by, at least 50 bytes per second.
struct queue_time_rate
{
    // When nothing arrived for more than 30 s, the best rate seen is a better guess than now's.
    bool idle_over_30s = false;
    int download_rate_peak = 0;
    // Just unchoked and little uploaded yet: a fair share of the torrent's rate.
    bool just_unchoked = false;
    std::int64_t uploaded_payload = 0;
    int torrent_download_rate = 0;
    int num_peers_down_requests = 0;
    int download_rate = 0;
};
int download_queue_rate(queue_time_rate const& in) noexcept;

// How long the outstanding and queued time-critical requests, plus `extra_bytes`, take at `rate`.
std::chrono::milliseconds download_queue_time(std::int64_t outstanding_bytes, std::int64_t extra_bytes,
                                              int queued_time_critical, int block_size, int rate) noexcept;

} // namespace quillon::aux
