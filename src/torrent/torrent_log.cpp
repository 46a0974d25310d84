// The torrent log: lines posted as torrent_log_alert while the session wants them.
#include <cstdarg>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/log_alerts.hpp"

namespace quillon::aux {

bool torrent::should_log() const { return m_ses.alerts().should_post<torrent_log_alert>(); }

void torrent::debug_log(char const* fmt, ...) const noexcept
{
    if (!should_log()) return;
    va_list args;
    va_start(args, fmt);
    try
    {
        m_ses.alerts().emplace_alert<torrent_log_alert>(alert_origin(), fmt, args);
    }
    catch (...)
    {
        // Logging never fails the caller.
    }
    va_end(args);
}

} // namespace quillon::aux
