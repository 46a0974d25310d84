// Tracker requests the engine queues through the session's tracker manager, completed with the
// port to announce and the TLS context.
#include "quillon/aux/session_impl.hpp"

#include "quillon/aux/tracker_request.hpp"

namespace quillon::aux {

namespace {

// The port a socket takes incoming connections on, 1 when none: trackers refuse port 0.
int announced_port(int port) { return port != 0 ? port : 1; }

} // namespace

void session_impl::queue_tracker_request(tracker_request&& req, std::weak_ptr<request_callback> c)
{
    complete_tracker_request(req);
    m_tracker_manager.queue_request(m_io_context, std::move(req), m_settings, std::move(c));
}

void session_impl::complete_tracker_request(tracker_request& req)
{
    req.listen_port = 0;
    if (!m_settings.get_str(settings_pack::i2p_hostname).empty()) req.i2p_conn = i2p_conn();
    // A context other than the session's own is an SSL torrent's.
    bool const ssl_torrent = req.ssl_ctx != nullptr && req.ssl_ctx != m_ssl_ctx;
    if (!ssl_torrent) req.ssl_ctx = m_ssl_ctx;

    int port = m_settings.get_int(settings_pack::announce_port);
    if (port == 0)
    {
        listen_socket_t const* ls = req.outgoing_socket.get();
        if (ls == nullptr)
            port = 1;
        else if (ssl_torrent)
            port = announced_port(ssl_listen_port(ls));
        else if (!m_listen_sockets.empty() && (ls->flags & listen_socket_flags::accept_incoming)
                 && !(ls->flags & listen_socket_flags::proxy))
            port = announced_port(ls->tcp_external_port());
        else
            port = 1;
    }
    req.listen_port = static_cast<std::uint16_t>(port);
}

} // namespace quillon::aux
