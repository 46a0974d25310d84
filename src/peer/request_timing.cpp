// The request time-out and the request queue's pacing.
#include "quillon/aux/request_timing.hpp"

#include <algorithm>

namespace quillon::aux {

// Plain arithmetic on numbers passed in, keeping nothing between calls: how long to wait for a
// request, how many requests to keep outstanding at a peer, and how long the bytes already asked
// for will take to arrive.
int request_timeout_seconds(int num_samples, std::int64_t mean_ms, std::int64_t avg_deviation_ms,
                            int request_timeout_setting) noexcept
{
    if (num_samples == 0) return request_timeout_setting;
    std::int64_t const deviation = num_samples == 1 ? mean_ms / 5 : avg_deviation_ms * 4;
    // Adding 999 rounds up: one sample of 1200 ms has a deviation of 240, so 2439 / 1000 gives 2
    // seconds. The floor of 2 comes after the cap, so it wins over a smaller setting.
    std::int64_t const seconds = std::min<std::int64_t>(request_timeout_setting, (mean_ms + deviation + 999) / 1000);
    return static_cast<int>(std::max<std::int64_t>(seconds, 2));
}

int desired_queue_size(int download_rate, int request_queue_time, int block_size, int max_out_request_queue,
                       int current, bool snubbed, bool slow_start) noexcept
{
    if (snubbed) return 1;
    int size = current;
    if (!slow_start)
        size = static_cast<int>(
            std::clamp<std::int64_t>(std::int64_t(download_rate) * request_queue_time / block_size, 0, 65535));
    // The floor comes last, so even a maximum of 1 yields 2; only a snubbed peer gets 1.
    return std::max(std::min(size, max_out_request_queue), 2);
}

int download_queue_rate(queue_time_rate const& in) noexcept
{
    int rate = in.download_rate;
    if (in.idle_over_30s && in.download_rate_peak > 0)
        rate = in.download_rate_peak;
    else if (in.just_unchoked && in.uploaded_payload < 32768)
        rate = in.torrent_download_rate / std::max(in.num_peers_down_requests, 1);
    return std::max(rate, 50);
}

std::chrono::milliseconds download_queue_time(std::int64_t outstanding_bytes, std::int64_t extra_bytes,
                                              int queued_time_critical, int block_size, int rate) noexcept
{
    // Every term is bytes; the whole sum becomes milliseconds at the rate.
    std::int64_t const bytes = outstanding_bytes + extra_bytes + std::int64_t(queued_time_critical) * block_size;
    // Multiplying before dividing keeps the fraction: 500 bytes at rate 1000 are 500 ms, not 0.
    return std::chrono::milliseconds(bytes * 1000 / std::max(rate, 1));
}

} // namespace quillon::aux
