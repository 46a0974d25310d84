// The alerts that carry statistics: torrent transfer counts, session counters and DHT node states.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "quillon/alert_types.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/dht_status.hpp"
#include "quillon/sha1_hash.hpp"

namespace quillon {

// Bytes one torrent moved during one tick, per channel.
class stats_alert final : public torrent_alert
{
public:
    enum stats_channel : int
    {
        upload_payload,
        upload_protocol,
        download_payload,
        download_protocol,
        upload_ip_protocol,
        upload_dht_protocol,
        upload_tracker_protocol,
        download_ip_protocol,
        download_dht_protocol,
        download_tracker_protocol,
        num_channels,
    };

    // `interval_counts` are the counts of the current interval of the torrent's six transfer
    // channels, in their order: upload payload, upload protocol, download payload, download
    // protocol, upload IP overhead, download IP overhead. The DHT and tracker channels stay 0.
    stats_alert(alert_string_arena& arena, torrent_alert_origin const& h, int interval_ms,
                std::array<int, 6> const& interval_counts);

    QUILLON_DEFINE_ALERT(alert_number::stats, 0, alert_category::stats);

    std::array<int, num_channels> transferred{};
    // Milliseconds the counts cover.
    int interval;
};

// A snapshot of every session counter, in value-index order.
class session_stats_alert final : public alert
{
public:
    session_stats_alert(alert_string_arena& arena, aux::counters const& values);

    // No category: it answers the host's request whatever the mask.
    QUILLON_DEFINE_ALERT(alert_number::session_stats, 2, alert_category_t());

    std::span<std::int64_t const> counters() const noexcept { return m_counters; }

private:
    std::array<std::int64_t, aux::counters::num_metrics> m_counters;
};

// The state of one DHT node: its running lookups and its routing table.
class dht_stats_alert final : public alert
{
public:
    // Takes both vectors over, leaving the caller's empty.
    dht_stats_alert(alert_string_arena& arena, std::vector<dht_bucket_status>&& table,
                    std::vector<dht_lookup>&& requests, sha1_hash const& node_id,
                    boost::asio::ip::udp::endpoint const& local);

    QUILLON_DEFINE_ALERT(alert_number::dht_stats, 0, alert_category_t());

    std::vector<dht_lookup> active_requests;
    std::vector<dht_bucket_status> routing_table;
    sha1_hash nid;
    boost::asio::ip::udp::endpoint local_endpoint;
};

// Names the values of every session_stats_alert; posted once, before the first of them.
class session_stats_header_alert final : public alert
{
public:
    explicit session_stats_header_alert(alert_string_arena& arena);

    QUILLON_DEFINE_ALERT(alert_number::session_stats_header, 0, alert_category_t());
};

} // namespace quillon
