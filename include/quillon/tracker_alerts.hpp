// The tracker alerts: announces sent, replies, warnings and failures, scrapes, tracker ids, DHT
// announce results and the torrent's tracker list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/aux/endpoint_fwd.hpp"

#include "quillon/alert.hpp"
#include "quillon/alert_string_arena.hpp"
#include "quillon/alert_types.hpp"
#include "quillon/announce_entry.hpp"
#include "quillon/error_code.hpp"
#include "quillon/info_hash.hpp"
#include "quillon/operations.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/tracker_event.hpp"

namespace quillon {

// An announce failed.
class tracker_error_alert final : public tracker_alert
{
public:
    tracker_error_alert(alert_string_arena& arena, torrent_alert_origin const& h, aux::tcp_endpoint const& local,
                        int times_in_row, protocol_version v, std::string_view tracker_url, operation_t op,
                        error_code const& error, std::string_view failure_reason);

    QUILLON_DEFINE_ALERT(alert_number::tracker_error, 1, alert_category::error | alert_category::tracker);

    // The tracker's own failure text.
    char const* failure_reason() const noexcept { return m_arena.get().ptr(m_reason_idx); }
    char const* error_message() const noexcept { return failure_reason(); }

    // Consecutive failures of the tracker endpoint, this one included; 0 when no endpoint matched.
    int const times_in_row;
    error_code const error;
    operation_t op;
    // The HTTP status of an HTTP failure, else -1.
    int const status_code;
    std::string msg;

private:
    std::int32_t m_reason_idx;
};

// A tracker's reply carried a warning.
class tracker_warning_alert final : public tracker_alert
{
public:
    tracker_warning_alert(alert_string_arena& arena, torrent_alert_origin const& h, aux::tcp_endpoint const& local,
                          std::string_view tracker_url, protocol_version v, std::string_view warning);

    QUILLON_DEFINE_ALERT(alert_number::tracker_warning, 0, alert_category::error | alert_category::tracker);

    char const* warning_message() const noexcept { return m_arena.get().ptr(m_warning_idx); }

    std::string msg;

private:
    std::int32_t m_warning_idx;
};

// The swarm's counts from a scrape.
class scrape_reply_alert final : public tracker_alert
{
public:
    scrape_reply_alert(alert_string_arena& arena, torrent_alert_origin const& h, aux::tcp_endpoint const& local,
                       int incomplete, int complete, std::string_view tracker_url, protocol_version v);

    QUILLON_DEFINE_ALERT(alert_number::scrape_reply, 2, alert_category::tracker);

    int const incomplete;
    int const complete;
};

class scrape_failed_alert final : public tracker_alert
{
public:
    scrape_failed_alert(alert_string_arena& arena, torrent_alert_origin const& h, aux::tcp_endpoint const& local,
                        protocol_version v, std::string_view tracker_url, error_code const& error);

    QUILLON_DEFINE_ALERT(alert_number::scrape_failed, 2, alert_category::error | alert_category::tracker);

    // A failure text of the tracker's own; no scrape failure carries one, so it is always empty.
    char const* error_message() const noexcept { return ""; }

    error_code const error;
    // The message text of `error`.
    std::string msg;
};

// A tracker answered an announce.
class tracker_reply_alert final : public tracker_alert
{
public:
    tracker_reply_alert(alert_string_arena& arena, torrent_alert_origin const& h, aux::tcp_endpoint const& local,
                        int num_peers, protocol_version v, std::string_view tracker_url);

    QUILLON_DEFINE_ALERT(alert_number::tracker_reply, 0, alert_category::tracker);

    // Summed over all the reply's peer lists.
    int const num_peers;
};

// The torrent's DHT announce completed. It names no tracker: the URL is empty, the local endpoint
// 0.0.0.0:0 and the version v1.
class dht_reply_alert final : public tracker_alert
{
public:
    dht_reply_alert(alert_string_arena& arena, torrent_alert_origin const& h, int num_peers);

    QUILLON_DEFINE_ALERT(alert_number::dht_reply, 0, alert_category::tracker | alert_category::dht);

    int const num_peers;
};

// An announce was handed to the tracker manager.
class tracker_announce_alert final : public tracker_alert
{
public:
    tracker_announce_alert(alert_string_arena& arena, torrent_alert_origin const& h, aux::tcp_endpoint const& local,
                           std::string_view tracker_url, protocol_version v, event_t event);

    QUILLON_DEFINE_ALERT(alert_number::tracker_announce, 0, alert_category::tracker);

    event_t const event;
};

// A tracker handed out a new tracker id. Its message names neither torrent nor tracker.
class trackerid_alert final : public tracker_alert
{
public:
    trackerid_alert(alert_string_arena& arena, torrent_alert_origin const& h, aux::tcp_endpoint const& local,
                    protocol_version v, std::string_view tracker_url, std::string_view id);

    QUILLON_DEFINE_ALERT(alert_number::trackerid, 0, alert_category::status);

    char const* tracker_id() const noexcept { return m_arena.get().ptr(m_id_idx); }

    std::string trackerid;

private:
    std::int32_t m_id_idx;
};

// The torrent's trackers, in its order, in answer to post_trackers.
class tracker_list_alert final : public torrent_alert
{
public:
    // Takes the records over; the caller's vector is left empty.
    tracker_list_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                       std::vector<announce_entry>&& trackers);

    QUILLON_DEFINE_ALERT(alert_number::tracker_list, 2, alert_category::status);

    std::vector<announce_entry> trackers;
};

} // namespace quillon
