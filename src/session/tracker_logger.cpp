// The session's stand-in for an aborted torrent in its final tracker exchanges.
#include "quillon/aux/tracker_logger.hpp"

#include <cstdarg>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/hex.hpp"
#include "quillon/log_alerts.hpp"

namespace quillon::aux {

// Writes the outcome of a tracker exchange to the session's log and does nothing else with it.
// Warnings, responses and errors go through printf-style calls to debug_log, which posts a
// log_alert to the session's alert manager. should_log asks that manager whether such alerts are
// wanted, and if not, nothing is posted.
void tracker_logger::tracker_warning(tracker_request const&, std::string const& msg)
{
    debug_log("*** tracker warning: %s", msg.c_str());
}

void tracker_logger::tracker_response(tracker_request const&, address const& tracker_ip, std::vector<address> const&,
                                      struct tracker_response const& response)
{
    // debug_log makes this check too, but returning here saves building the address and peer
    // strings for output nobody wants.
    if (!should_log()) return;
    debug_log("TRACKER RESPONSE\ninterval: %d\nexternal ip: %s\nwe connected to: %s\npeers:", response.interval,
              response.external_ip.to_string().c_str(), tracker_ip.to_string().c_str());
    // A peer id of zeros prints as an empty column, other ids as hex.
    for (peer_entry const& p : response.peers)
        debug_log("  %16s %5d %s", p.hostname.c_str(), p.port,
                  p.pid.is_all_zeros() ? "" : to_hex({p.pid.data(), p.pid.size()}).c_str());
    for (ipv4_peer_entry const& p : response.peers4) debug_log("  %s:%d", address_v4(p.ip).to_string().c_str(), p.port);
    for (ipv6_peer_entry const& p : response.peers6)
        debug_log("  [%s]:%d", address_v6(p.ip).to_string().c_str(), p.port);
}

void tracker_logger::tracker_request_error(tracker_request const&, error_code const& ec, operation_t op,
                                           std::string const& msg, int)
{
    debug_log("*** tracker error: [%s] %s %s", operation_name(op), ec.message().c_str(), msg.c_str());
}

bool tracker_logger::should_log() const { return m_ses.alerts().should_post<log_alert>(); }

void tracker_logger::debug_log(char const* fmt, ...) const noexcept
{
    if (!should_log()) return;
    va_list args;
    va_start(args, fmt);
    // The method is noexcept, so an exception leaving it would end the program; catching it here
    // also lets va_end run.
    try
    {
        m_ses.alerts().emplace_alert<log_alert>(fmt, args);
    }
    catch (...)
    {
        // Logging never fails the caller.
    }
    va_end(args);
}

} // namespace quillon::aux
