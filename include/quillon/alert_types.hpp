// The alert bases for torrents, peers and trackers, and the alert that reports dropped alerts.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quillon/aux/endpoint_fwd.hpp"

#include "quillon/alert.hpp"
#include "quillon/alert_string_arena.hpp"
#include "quillon/info_hash.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/torrent_handle.hpp"

namespace quillon {

// Six lower-case hex digits of the first three bytes of the v2 hash when there is one, else of the
// v1 hash; "------" when both are zero.
std::string short_hash_text(info_hash_t const& hashes);

// What a torrent alert tells of its torrent, given by the code that posts it, which holds the
// torrent. A handle alone does not make one: a caller holding only a handle, whose torrent may be
// gone, cannot post an alert that names it. The default one names no torrent: the session's alerts
// about no torrent.
struct torrent_alert_origin
{
    torrent_alert_origin() = default;
    explicit torrent_alert_origin(torrent_handle h, std::string_view torrent_name, info_hash_t const& hashes)
        : handle(std::move(h)), name(torrent_name), info_hashes(hashes)
    {}

    torrent_handle handle;
    // Empty when the torrent has no name yet: the alert then shows the hex of its info-hash.
    std::string_view name;
    info_hash_t info_hashes;
};

// An alert about one torrent. Its arena is the one of the queue generation it was built in; every
// offset of it and its subclasses points into that arena.
class torrent_alert : public alert
{
public:
    torrent_alert(alert_string_arena& arena, torrent_alert_origin const& origin);

    // The short hash of the torrent; subclasses append their own text.
    std::string message() const override;

    char const* torrent_name() const noexcept { return m_arena.get().ptr(m_name_idx); }

    torrent_handle handle;
    std::string name;

protected:
    std::reference_wrapper<alert_string_arena const> m_arena;

private:
    info_hash_t m_info_hashes;
    std::int32_t m_name_idx = -1;
};

// An alert about one peer of a torrent: a TCP peer, an I2P peer (its destination hash) or neither.
class peer_alert : public torrent_alert
{
public:
    using peer_endpoint = std::variant<std::monostate, aux::tcp_endpoint, sha256_hash>;

    peer_alert(alert_string_arena& arena, torrent_alert_origin const& h, peer_endpoint const& peer,
               sha1_hash const& peer_id);

    // " peer " and the endpoint, or the first eight hex digits of an I2P destination.
    std::string message() const override;

    peer_endpoint ep;
    sha1_hash pid;
    // Both hold the TCP endpoint of a TCP peer and stay 0.0.0.0:0 otherwise.
    aux::tcp_endpoint endpoint;
    aux::tcp_endpoint ip;
};

// An alert about one tracker announce of a torrent.
class tracker_alert : public torrent_alert
{
public:
    tracker_alert(alert_string_arena& arena, torrent_alert_origin const& h, aux::tcp_endpoint const& local,
                  std::string_view tracker_url, protocol_version v);

    // " (url)[local endpoint-v1]" or "...-v2]".
    std::string message() const override;

    char const* tracker_url() const noexcept { return m_arena.get().ptr(m_url_idx); }

    aux::tcp_endpoint local_endpoint;
    protocol_version version;
    std::string url;

private:
    std::int32_t m_url_idx;
};

// Posted by the alert queue itself: which alert types it had to drop since the previous batch.
class alerts_dropped_alert final : public alert
{
public:
    alerts_dropped_alert(alert_string_arena& arena, std::bitset<128> const& dropped);

    QUILLON_DEFINE_ALERT(alert_number::alerts_dropped, 3, alert_category::error);

    // Bit N: at least one alert of type number N was dropped.
    std::bitset<128> dropped_alerts;
};

} // namespace quillon

// The alert families, after the bases they derive from (their headers include this one).
#include "quillon/dht_alerts.hpp"
#include "quillon/network_alerts.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/stats_alerts.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/storage_alerts.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/tracker_alerts.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/progress_alerts.hpp"
