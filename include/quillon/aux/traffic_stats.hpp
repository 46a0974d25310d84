// The six byte counts of a connection's traffic, each a total, this second's bytes and a rate.
#pragma once

#include <array>
#include <cstdint>

#include "quillon/aux/stat_channel.hpp"

namespace quillon::aux {

class traffic_stats
{
public:
    using channel_index = stat_channel_index;
    using enum stat_channel_index;

    void add(channel_index c, int bytes) { m_channels[c].add(bytes); }
    // Payload credited from an earlier connection: totals only.
    void add_stat(std::int64_t downloaded, std::int64_t uploaded) noexcept
    {
        m_channels[download_payload].m_total += downloaded;
        m_channels[upload_payload].m_total += uploaded;
    }
    void second_tick(int elapsed_ms)
    {
        for (stat_channel& c : m_channels) c.second_tick(elapsed_ms);
    }

    stat_channel const& channel(channel_index c) const noexcept { return m_channels[c]; }
    std::int64_t total_payload_download() const noexcept { return m_channels[download_payload].m_total; }
    std::int64_t total_payload_upload() const noexcept { return m_channels[upload_payload].m_total; }
    // Payload, protocol and IP overhead together.
    int upload_rate() const noexcept
    {
        return m_channels[upload_payload].m_rate + m_channels[upload_protocol].m_rate
               + m_channels[upload_ip_protocol].m_rate;
    }
    int download_rate() const noexcept
    {
        return m_channels[download_payload].m_rate + m_channels[download_protocol].m_rate
               + m_channels[download_ip_protocol].m_rate;
    }

private:
    std::array<stat_channel, num_stat_channels> m_channels;
};

} // namespace quillon::aux
