// A connection's log: lines become peer_log_alerts while the host asks for them.
#include <cstdarg>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/peer_connection.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/base64.hpp"
#include "quillon/hasher.hpp"

namespace quillon::aux {

// The direction has no influence on the answer. Callers ask first where an argument costs
// something to build, such as an error's message text.
bool peer_connection::should_log(peer_log_alert::direction_t) const
{
    return m_ses.alerts().should_post<peer_log_alert>();
}

void peer_connection::peer_log(peer_log_alert::direction_t direction, quillon::peer_log_event event, char const* format,
                               ...)
{
    va_list args;
    va_start(args, format);
    peer_log_v(direction, event, format, args);
    va_end(args);
}

void peer_connection::peer_log_v(peer_log_alert::direction_t direction, quillon::peer_log_event event,
                                 char const* format, va_list args)
{
    // Many callers log without asking should_log, so the check is repeated here before an alert is
    // built.
    if (!m_ses.alerts().should_post<peer_log_alert>()) return;
    try
    {
        // The torrent may be gone already, in which case the alert carries a default origin.
        std::shared_ptr<torrent> const t = m_torrent.lock();
        m_ses.alerts().emplace_alert<peer_log_alert>(t ? t->alert_origin() : torrent_alert_origin(), alert_endpoint(),
                                                     m_peer_id, direction, event, format, args);
    }
    catch (std::exception const&)
    {
        // Logging never disturbs the connection.
    }
}

void peer_connection::peer_log_event(peer_log_alert::direction_t direction, quillon::peer_log_event event)
{
    peer_log(direction, event, "%s", "");
}

// An I2P peer has no IP endpoint to show, so the alert identifies it by the SHA-256 digest of its
// base64-decoded destination.
peer_alert::peer_endpoint peer_connection::alert_endpoint() const
{
    if (!is_i2p(&m_socket)) return m_remote;
    return hasher256(base64decode_i2p(destination())).final();
}

} // namespace quillon::aux
