// Construction and messages of the statistics alerts.
#include "quillon/stats_alerts.hpp"

#include <algorithm>
#include <utility>

#include "quillon/aux/alert_message.hpp"
#include "quillon/hex.hpp"
#include "quillon/session_stats.hpp"

namespace quillon {

using aux::udp_endpoint;

// Carries transfer counts, session counters and DHT state as values copied or moved in at
// construction, and prints them on request. The session counters come in two halves: one alert
// prints bare numbers in index order, the other prints the metric names sorted by the same index.
// A reader pairs the two by position, so both orders have to stay in step.
stats_alert::stats_alert(alert_string_arena& arena, torrent_alert_origin const& h, int interval_ms,
                         std::array<int, 6> const& interval_counts)
    : torrent_alert(arena, h), interval(interval_ms)
{
    // This order gives interval_counts its meaning: entry 0 is upload payload, entry 3 download
    // protocol, entry 5 download IP protocol. Callers must fill the array the same way.
    constexpr stats_channel channels[] = {upload_payload,    upload_protocol,    download_payload,
                                          download_protocol, upload_ip_protocol, download_ip_protocol};
    // The bound is the size of interval_counts, so channels needs an entry for each of the six
    // counts.
    for (std::size_t i = 0; i < interval_counts.size(); ++i) transferred[channels[i]] = interval_counts[i];
}

std::string stats_alert::message() const
{
    // All ten slots are printed by index, including those the constructor does not assign.
    auto const& t = transferred;
    return aux::format_message(200, "%s: [%d] %d %d %d %d %d %d %d %d %d %d", torrent_alert::message().c_str(),
                               interval, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9]);
}

session_stats_alert::session_stats_alert(alert_string_arena&, aux::counters const& values)
{
    for (int i = 0; i < aux::counters::num_metrics; ++i) m_counters[static_cast<std::size_t>(i)] = values[i];
}

std::string session_stats_alert::message() const
{
    // Only this head goes through the limit of 50; the values are appended to the string, which
    // grows as needed.
    std::string ret = aux::format_message(50, "session stats (%d values): ", aux::counters::num_metrics);
    char const* separator = "";
    for (std::int64_t const v : m_counters)
    {
        ret += separator;
        ret += std::to_string(v);
        // Set after the first value, so 5, 0 and 12 come out as "5, 0, 12" with no comma at either
        // end.
        separator = ", ";
    }
    return ret;
}

dht_stats_alert::dht_stats_alert(alert_string_arena&, std::vector<dht_bucket_status>&& table,
                                 std::vector<dht_lookup>&& requests, sha1_hash const& node_id,
                                 udp_endpoint const& local)
    : active_requests(std::move(requests)), routing_table(std::move(table)), nid(node_id), local_endpoint(local)
{}

std::string dht_stats_alert::message() const
{
    return aux::format_message(2048, "DHT stats: (%s) reqs: %d buckets: %d", to_hex({nid.data(), nid.size()}).c_str(),
                               static_cast<int>(active_requests.size()), static_cast<int>(routing_table.size()));
}

session_stats_header_alert::session_stats_header_alert(alert_string_arena&) {}

std::string session_stats_header_alert::message() const
{
    std::vector<stats_metric> metrics = session_stats_metrics();
    // Sorting by value_index makes the nth name belong to the nth number of session_stats_alert.
    std::ranges::sort(metrics, {}, &stats_metric::value_index);
    std::string ret = "session stats header: ";
    char const* separator = "";
    for (stats_metric const& m : metrics)
    {
        ret += separator;
        ret += m.name;
        separator = ", ";
    }
    return ret;
}

} // namespace quillon
