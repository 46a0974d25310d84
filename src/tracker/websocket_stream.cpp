// The WebSocket client stream: URL rules, the connect steps, keep-alive pings, the limits on closing
// handshakes and what each caller's handler receives. Framing, masking and the upgrade itself are
// Beast's.
#include "quillon/aux/websocket_stream.hpp"

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>

#include "quillon/aux/resolver_interface.hpp"
#include "quillon/aux/ssl.hpp"
#include "quillon/parse_url.hpp"

namespace quillon::aux {

namespace websocket = boost::beast::websocket;

websocket_stream::websocket_stream(boost::asio::io_context& ioc, resolver_interface& resolver,
                                   boost::asio::ssl::context* tls, time_duration close_wait,
                                   time_duration ping_interval)
    : m_ioc(ioc),
      m_resolver(resolver),
      m_tls(tls),
      m_stream(std::in_place_index<0>, ioc),
      m_close_wait(close_wait),
      m_ping_interval(ping_interval),
      m_ping_timer(ioc),
      m_close_deadline(ioc)
{}

websocket_stream::~websocket_stream()
{
    m_ping_timer.cancel();
    m_close_deadline.cancel();
}

void websocket_stream::async_connect(std::string const& url, connect_handler handler)
{
    if (m_connect_handler)
    {
        boost::asio::post(m_ioc, [h = std::move(handler)] { h(boost::asio::error::already_started); });
        return;
    }
    m_connect_handler = std::move(handler);
    if (m_open)
    {
        complete_connect(boost::asio::error::already_connected);
        return;
    }

    ++m_attempt;
    m_url = url;
    error_code ec;
    url_components const u = parse_url_components(url, ec);
    if (ec)
    {
        complete_connect(ec);
        return;
    }
    int default_port = 0;
    if (u.protocol == "ws")
    {
        m_stream.emplace<plain_stream>(m_ioc);
        default_port = 80;
    }
    else if (u.protocol == "wss" && m_tls != nullptr)
    {
        m_stream.emplace<tls_stream>(m_ioc, *m_tls);
        default_port = 443;
    }
    else
    {
        complete_connect(boost::asio::error::no_protocol_option);
        return;
    }
    m_close_received = false;
    std::visit(
        [&](auto& ws) {
            boost::beast::get_lowest_layer(ws).on_teardown = [weak = weak_from_this(), attempt = m_attempt] {
                if (auto const self = weak.lock()) self->on_teardown(attempt);
            };
            // Called inside a read, whose handler holds this stream; the callback goes with the
            // Beast stream, a member.
            ws.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
                if (kind == websocket::frame_type::close) m_close_received = true;
            });
        },
        m_stream);
    m_port = static_cast<std::uint16_t>(u.port < 1 ? default_port : u.port);
    m_target = u.path.empty() ? "/" : u.path;
    m_hostname = u.hostname;

    m_resolver.async_resolve(
        m_hostname, resolve_abortable,
        [self = shared_from_this(), attempt = m_attempt](error_code const& e, std::vector<address> const& addresses) {
            self->on_resolve(attempt, e, addresses);
        });
}

void websocket_stream::complete_connect(error_code const& ec)
{
    if (!m_connect_handler) return;
    boost::asio::post(m_ioc, [h = std::exchange(m_connect_handler, nullptr), ec] { h(ec); });
}

void websocket_stream::on_resolve(std::uint32_t attempt, error_code const& ec, std::vector<address> const& addresses)
{
    if (!current(attempt)) return;
    if (ec)
    {
        complete_connect(ec);
        return;
    }
    m_endpoints.clear();
    for (address const& a : addresses) m_endpoints.emplace_back(a, m_port);

    std::visit(
        [&](auto& ws) {
            boost::asio::async_connect(boost::beast::get_lowest_layer(ws), m_endpoints,
                                       [self = shared_from_this(), attempt](error_code const& e, tcp::endpoint const&) {
                                           self->on_connect(attempt, e);
                                       });
        },
        m_stream);
}

void websocket_stream::on_connect(std::uint32_t attempt, error_code const& ec)
{
    if (!current(attempt)) return;
    if (ec)
    {
        complete_connect(ec);
        return;
    }
    if (m_stream.index() == 1)
        start_tls(attempt);
    else
        start_handshake(attempt);
}

void websocket_stream::start_tls(std::uint32_t attempt)
{
    auto& tls = std::get<tls_stream>(m_stream).next_layer();
    error_code ec;
    ssl::set_host_name(tls.native_handle(), m_hostname, ec);
    // The context's verify mode decides whether the certificate is checked at all; when it is, it
    // must name the host.
    if (!ec) tls.set_verify_callback(boost::asio::ssl::host_name_verification(m_hostname), ec);
    if (ec)
    {
        complete_connect(ec);
        return;
    }
    tls.async_handshake(
        boost::asio::ssl::stream_base::client,
        [self = shared_from_this(), attempt](error_code const& e) { self->on_tls_handshake(attempt, e); });
}

void websocket_stream::on_tls_handshake(std::uint32_t attempt, error_code const& ec)
{
    if (!current(attempt)) return;
    if (ec)
    {
        complete_connect(ec);
        return;
    }
    start_handshake(attempt);
}

void websocket_stream::start_handshake(std::uint32_t attempt)
{
    int const default_port = m_stream.index() == 1 ? 443 : 80;
    std::string host = m_hostname;
    if (m_port != default_port) host += ":" + std::to_string(m_port);

    std::visit(
        [&](auto& ws) {
            ws.set_option(websocket::stream_base::decorator([ua = m_user_agent](websocket::request_type& req) {
                if (!ua.empty()) req.set(boost::beast::http::field::user_agent, ua);
            }));
            ws.async_handshake(host, m_target, [self = shared_from_this(), attempt](error_code const& e) {
                self->on_handshake(attempt, e);
            });
        },
        m_stream);
}

void websocket_stream::on_handshake(std::uint32_t attempt, error_code const& ec)
{
    if (!current(attempt)) return;
    if (ec)
    {
        complete_connect(ec);
        return;
    }
    if (!m_connect_handler)
    {
        // Withdrawn while the upgrade was under way; the close's deadline still runs.
        send_close_frame();
        return;
    }
    m_open = true;
    arm_ping_timer();
    complete_connect(ec);
}

void websocket_stream::async_read(boost::beast::flat_buffer& buf, io_handler handler)
{
    if (!m_open)
    {
        post_io_error(std::move(handler), boost::asio::error::not_connected);
        return;
    }
    std::visit(
        [&](auto& ws) {
            ws.async_read(buf, [self = shared_from_this(), attempt = m_attempt, h = std::move(handler)](
                                   error_code const& ec, std::size_t bytes) { self->on_read(attempt, h, ec, bytes); });
        },
        m_stream);
}

void websocket_stream::on_read(std::uint32_t attempt, io_handler const& handler, error_code const& ec,
                               std::size_t bytes)
{
    // After the server's close frame, Beast reports "closed" only when the connection ends cleanly;
    // over TLS its end is often a stream cut short, and a server that goes at once leaves our close
    // frame a broken pipe. Either way the server closed.
    bool const closed_by_server = ec && current(attempt) && m_close_received;
    // Still marked open: Beast ended the connection by itself, and the wait it may have had is over.
    if (ec && current(attempt) && std::exchange(m_open, false)) m_close_deadline.cancel();
    handler(closed_by_server ? error_code(websocket::error::closed) : ec, bytes);
}

void websocket_stream::async_write(boost::asio::const_buffer buf, io_handler handler)
{
    if (!m_open)
    {
        post_io_error(std::move(handler), boost::asio::error::not_connected);
        return;
    }
    m_ping_timer.cancel();
    std::visit(
        [&](auto& ws) {
            ws.async_write(buf,
                           [self = shared_from_this(), attempt = m_attempt, h = std::move(handler)](
                               error_code const& ec, std::size_t bytes) { self->on_write(attempt, h, ec, bytes); });
        },
        m_stream);
}

void websocket_stream::on_write(std::uint32_t attempt, io_handler const& handler, error_code const& ec,
                                std::size_t bytes)
{
    // A failed write leaves the stream marked open: the next read reports the connection's state.
    if (!ec && m_open && current(attempt)) arm_ping_timer();
    handler(ec, bytes);
}

void websocket_stream::post_io_error(io_handler handler, error_code const& ec)
{
    boost::asio::post(m_ioc, [h = std::move(handler), ec] { h(ec, 0); });
}

void websocket_stream::close(time_duration limit)
{
    bool const under_way = m_open || m_connect_handler;
    complete_connect(boost::asio::error::operation_aborted);
    m_ping_timer.cancel();
    if (m_open)
    {
        m_open = false;
        send_close_frame();
    }
    if (under_way) arm_close_deadline(limit);
}

void websocket_stream::send_close_frame()
{
    std::visit(
        [&](auto& ws) {
            ws.async_close(websocket::close_reason(),
                           [self = shared_from_this()](error_code const&) { self->m_close_deadline.cancel(); });
        },
        m_stream);
}

void websocket_stream::arm_close_deadline(time_duration limit)
{
    m_close_deadline.expires_after(limit);
    // Held weakly: a stream whose operations all ended goes at once, taking the deadline with it.
    m_close_deadline.async_wait([weak = weak_from_this(), attempt = m_attempt](error_code const& ec) {
        auto const self = weak.lock();
        if (!ec && self && self->current(attempt)) self->cut_off();
    });
}

void websocket_stream::on_teardown(std::uint32_t attempt)
{
    // A close of ours has its deadline already.
    if (!current(attempt) || !m_open) return;
    m_close_deadline.expires_after(m_close_wait);
    m_close_deadline.async_wait([weak = weak_from_this(), attempt](error_code const& ec) {
        auto const self = weak.lock();
        if (!ec && self && self->current(attempt)) self->stop_receiving();
    });
}

void websocket_stream::stop_receiving()
{
    // Beast's teardown then reads the end of the stream, and the read reports what broke the
    // connection rather than the socket's fate.
    error_code ignore;
    std::visit([&](auto& ws) { boost::beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_receive, ignore); },
               m_stream);
}

void websocket_stream::cut_off()
{
    ++m_attempt;
    error_code ignore;
    std::visit([&](auto& ws) { boost::beast::get_lowest_layer(ws).close(ignore); }, m_stream);
}

void websocket_stream::arm_ping_timer()
{
    m_ping_timer.expires_after(m_ping_interval);
    m_ping_timer.async_wait([self = shared_from_this()](error_code const& ec) { self->on_ping_timer(ec); });
}

void websocket_stream::on_ping_timer(error_code const& ec)
{
    if (ec || !m_open) return;
    std::visit(
        [&](auto& ws) { ws.async_ping({}, [self = shared_from_this()](error_code const& e) { self->on_ping(e); }); },
        m_stream);
}

void websocket_stream::on_ping(error_code const& ec)
{
    // A failed ping is not reported: the next read or write tells the caller.
    if (!ec && m_open) arm_ping_timer();
}

} // namespace quillon::aux
