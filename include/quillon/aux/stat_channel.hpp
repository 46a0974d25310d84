// One transfer direction's statistics: a running total, the bytes of the current second and a rate.
#pragma once

#include <cstdint>

namespace quillon::aux {

// The six channels that connections, torrents and the session count, in this order: a connection's
// channel adds to its torrent's and its session's of the same number.
enum stat_channel_index
{
    upload_payload,
    upload_protocol,
    download_payload,
    download_protocol,
    upload_ip_protocol,
    download_ip_protocol,
    num_stat_channels
};

struct stat_channel
{
    void add(int bytes)
    {
        m_counter += bytes;
        m_total += bytes;
    }
    // rate = counter * 1000 / elapsed / 5 + rate * 4 / 5; then a new second begins.
    void second_tick(int elapsed_ms);

    std::int64_t m_total = 0;
    std::int32_t m_counter = 0;
    std::int32_t m_rate = 0;
};

} // namespace quillon::aux
