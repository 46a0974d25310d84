// One transfer direction's statistics: a running total, the bytes of the current second and a rate.
#pragma once

#include <cstdint>

#include "quillon/aux/saturating.hpp"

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
    // The second's count stops at the top of its range: a tick interval far beyond a second lets
    // it gather more than 2^31 - 1 bytes.
    void add(int bytes)
    {
        m_counter = saturating_add(m_counter, std::int32_t{bytes});
        m_total += bytes;
    }
    // rate = counter * 1000 / elapsed / 5 + rate * 4 / 5, held to the rate's range; then a new
    // second begins.
    void second_tick(int elapsed_ms);

    std::int64_t m_total = 0;
    std::int32_t m_counter = 0;
    std::int32_t m_rate = 0;
};

} // namespace quillon::aux
