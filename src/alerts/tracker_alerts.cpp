// Construction and messages of the tracker alerts.
#include "quillon/tracker_alerts.hpp"

#include "quillon/aux/alert_message.hpp"

// Messages read the owned copies of texts, which outlive an arena that refused them.

namespace quillon {

using aux::tcp_endpoint;

namespace {

// Builds the alerts about tracker announces, scrapes and DHT replies, and words them. Most pass
// the local endpoint, URL and protocol version to tracker_alert, whose message() opens the line,
// and then add their own result. Texts received from a tracker are stored twice, as an owned
// string and as an arena index. An error code is also mapped to an HTTP status for the tracker
// error alert.
int http_status_of(error_code const& error) noexcept
{
    // An HTTP error of value 404 gives 404. No error, or one from another category, gives -1, so a
    // system error number is not mistaken for a status.
    return error && error.category() == http_category() ? error.value() : -1;
}

} // namespace

// The version comes before the URL here, but the base takes the URL first. The status is worked
// out from e, not passed in by the caller.
tracker_error_alert::tracker_error_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                         tcp_endpoint const& local, int times, protocol_version v,
                                         std::string_view tracker_url, operation_t o, error_code const& e,
                                         std::string_view reason)
    : tracker_alert(arena, h, local, tracker_url, v),
      times_in_row(times),
      error(e),
      op(o),
      status_code(http_status_of(e)),
      msg(reason),
      m_reason_idx(arena.copy_string(reason))
{}

std::string tracker_error_alert::message() const
{
    // The order is base text, error text, quoted reason, then the count in parentheses: a third
    // failure in a row ends in "(3)". All of it shares the limit of 400.
    return aux::format_message(400, "%s %s \"%s\" (%d)", tracker_alert::message().c_str(), error.message().c_str(),
                               msg.c_str(), times_in_row);
}

tracker_warning_alert::tracker_warning_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                             tcp_endpoint const& local, std::string_view tracker_url,
                                             protocol_version v, std::string_view warning)
    : tracker_alert(arena, h, local, tracker_url, v), msg(warning), m_warning_idx(arena.copy_string(warning))
{}

// Joined without format_message, so a long warning from the tracker is kept whole.
std::string tracker_warning_alert::message() const { return tracker_alert::message() + " warning: " + msg; }

// The incomplete count comes first, here and in the text: "scrape reply: 5 12" means 5 incomplete
// and 12 complete. Both are plain ints, so a swap would go unnoticed.
scrape_reply_alert::scrape_reply_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                       tcp_endpoint const& local, int incomplete_peers, int complete_peers,
                                       std::string_view tracker_url, protocol_version v)
    : tracker_alert(arena, h, local, tracker_url, v), incomplete(incomplete_peers), complete(complete_peers)
{}

std::string scrape_reply_alert::message() const
{
    return aux::format_message(400, "%s scrape reply: %d %d", tracker_alert::message().c_str(), incomplete, complete);
}

scrape_failed_alert::scrape_failed_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                         tcp_endpoint const& local, protocol_version v, std::string_view tracker_url,
                                         error_code const& e)
    : tracker_alert(arena, h, local, tracker_url, v), error(e), msg(e.message())
{}

// Uses the error text saved at construction, unlike tracker_error_alert, which asks the code
// again.
std::string scrape_failed_alert::message() const { return tracker_alert::message() + " scrape failed: " + msg; }

tracker_reply_alert::tracker_reply_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                         tcp_endpoint const& local, int peers, protocol_version v,
                                         std::string_view tracker_url)
    : tracker_alert(arena, h, local, tracker_url, v), num_peers(peers)
{}

std::string tracker_reply_alert::message() const
{
    return aux::format_message(400, "%s received peers: %d", tracker_alert::message().c_str(), num_peers);
}

// The base requires an endpoint, a URL and a version, and this constructor receives none of them.
// It passes fixed fillers, so only the torrent and num_peers carry information.
dht_reply_alert::dht_reply_alert(alert_string_arena& arena, torrent_alert_origin const& h, int peers)
    : tracker_alert(arena, h, tcp_endpoint(), "", protocol_version::V1), num_peers(peers)
{}

std::string dht_reply_alert::message() const
{
    return aux::format_message(400, "%s received DHT peers: %d", tracker_alert::message().c_str(), num_peers);
}

tracker_announce_alert::tracker_announce_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                               tcp_endpoint const& local, std::string_view tracker_url,
                                               protocol_version v, event_t e)
    : tracker_alert(arena, h, local, tracker_url, v), event(e)
{}

std::string tracker_announce_alert::message() const
{
    // Names the event through tracker_event_name(), the lookup in the table of announce events.
    return tracker_alert::message() + " sending announce (" + tracker_event_name(event) + ")";
}

trackerid_alert::trackerid_alert(alert_string_arena& arena, torrent_alert_origin const& h, tcp_endpoint const& local,
                                 protocol_version v, std::string_view tracker_url, std::string_view id)
    : tracker_alert(arena, h, local, tracker_url, v), trackerid(id), m_id_idx(arena.copy_string(id))
{}

// Leaves out the base text, so the line names neither the torrent nor the tracker; both have to be
// taken from the alert.
std::string trackerid_alert::message() const { return "trackerid received: " + trackerid; }

// Derives from torrent_alert and not tracker_alert, since it carries a whole list and not the
// result of one tracker.
tracker_list_alert::tracker_list_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                       std::vector<announce_entry>&& list)
    : torrent_alert(arena, h), trackers(std::move(list))
{}

std::string tracker_list_alert::message() const { return torrent_alert::message() + " tracker_list"; }

} // namespace quillon
