// Tracker requests the engine queues through the session's tracker manager.
#include "quillon/aux/session_impl.hpp"

#include "quillon/aux/tracker_request.hpp"

namespace quillon::aux {

void session_impl::queue_tracker_request(tracker_request&& req, std::weak_ptr<request_callback> c)
{
    // Without listen sockets (issue 26) every request announces port 1 unless announce_port is set.
    int const announce_port = m_settings.get_int(settings_pack::announce_port);
    req.listen_port = static_cast<std::uint16_t>(announce_port != 0 ? announce_port : 1);
    if (req.ssl_ctx == nullptr) req.ssl_ctx = &m_ssl_ctx;
    m_tracker_manager.queue_request(m_io_context, std::move(req), m_settings, std::move(c));
}

} // namespace quillon::aux
