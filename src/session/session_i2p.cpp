// The session's I2P side: the SAM control connection with its reconnection schedule, the one
// pending accept stream, and name lookups.
#include "quillon/aux/session_impl.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "quillon/aux/i2p_stream.hpp"
#include "quillon/aux/instantiate_socket.hpp"
#include "quillon/network_alerts.hpp"

namespace quillon::aux {

namespace {

// Retries wait 1, 2, 4 ... seconds, never more than five minutes.
constexpr int max_i2p_retry_delay = 300;

} // namespace

void session_impl::async_i2p_name_lookup(std::string const& name, i2p_lookup_handler handler)
{
    // Without a bridge no lookup could ever run: answer now rather than queue it for good.
    if (m_settings.get_str(settings_pack::i2p_hostname).empty())
    {
        boost::asio::post(m_io_context,
                          [h = std::move(handler)] { h(errors::make_error_code(errors::no_i2p_router), {}); });
        return;
    }
    m_i2p_connection.async_name_lookup(name, std::move(handler));
}

proxy_settings session_impl::proxy_settings_for_i2p() const { return m_i2p_connection.proxy(); }

void session_impl::update_i2p_bridge()
{
    m_i2p_retry_timer.cancel();
    m_i2p_retry_pending = false;
    m_i2p_retry_delay = 1;

    std::string const host = m_settings.get_str(settings_pack::i2p_hostname);
    int const port = m_settings.get_int(settings_pack::i2p_port);
    // An accept stream belongs to the SAM session it was made for: unless that session stays, it is
    // closed, and its completion starts one for the next session.
    bool const same_session =
        m_i2p_connection.is_open() && host == m_i2p_connection.hostname() && port == m_i2p_connection.port();
    if (!same_session && m_i2p_accept_socket && m_i2p_accept_socket->is_open())
    {
        error_code ignore;
        m_i2p_accept_socket->close(ignore);
    }
    if (host.empty())
    {
        error_code ignore;
        m_i2p_connection.close(ignore);
        return;
    }
    i2p_session_options const options{
        m_settings.get_int(settings_pack::i2p_inbound_quantity),
        m_settings.get_int(settings_pack::i2p_outbound_quantity),
        m_settings.get_int(settings_pack::i2p_inbound_length),
        m_settings.get_int(settings_pack::i2p_outbound_length),
        m_settings.get_int(settings_pack::i2p_inbound_length_variance),
        m_settings.get_int(settings_pack::i2p_outbound_length_variance),
    };
    m_i2p_connection.open(host, port, options, [self = weak_from_this()](error_code const& ec) {
        if (auto const s = self.lock()) s->on_i2p_open(ec);
    });
}

void session_impl::on_i2p_open(error_code const& ec)
{
    if (!ec)
    {
        m_i2p_retry_pending = false;
        m_i2p_retry_delay = 1;
        open_new_incoming_i2p_connection();
        return;
    }
    if (m_alerts.should_post<i2p_alert>()) m_alerts.emplace_alert<i2p_alert>(ec);
    session_log("i2p open failed (%d) %s", ec.value(), ec.message().c_str());
    schedule_i2p_reconnect();
}

void session_impl::schedule_i2p_reconnect()
{
    if (m_abort || m_settings.get_str(settings_pack::i2p_hostname).empty() || m_i2p_retry_pending) return;
    session_log("scheduling i2p reconnection in %d seconds", m_i2p_retry_delay);
    m_i2p_retry_pending = true;
    m_i2p_retry_timer.expires_after(m_i2p_retry_delay * m_i2p_retry_unit);
    m_i2p_retry_timer.async_wait([self = weak_from_this()](error_code const& ec) {
        if (auto const s = self.lock()) s->on_i2p_retry(ec);
    });
    m_i2p_retry_delay = std::min(m_i2p_retry_delay * 2, max_i2p_retry_delay);
}

void session_impl::on_i2p_retry(error_code const& ec)
{
    if (ec == boost::asio::error::operation_aborted || m_abort
        || m_settings.get_str(settings_pack::i2p_hostname).empty())
        return;
    // A later attempt may be scheduled only once this one has failed.
    m_i2p_retry_pending = false;
    if (m_i2p_connection.is_open()) return;
    session_log("attempting i2p reconnection");
    int const delay = m_i2p_retry_delay;
    update_i2p_bridge();
    // The bridge was opened anew: the schedule goes on where it was, not from 1 s.
    m_i2p_retry_delay = delay;
}

void session_impl::check_i2p_connection()
{
    if (m_settings.get_str(settings_pack::i2p_hostname).empty() || m_i2p_connection.is_open() || m_i2p_retry_pending)
        return;
    session_log("i2p connection lost, scheduling reconnection");
    schedule_i2p_reconnect();
}

void session_impl::open_new_incoming_i2p_connection()
{
    if (m_abort || !m_i2p_connection.is_open() || m_i2p_accept_socket) return;
    m_i2p_accept_socket = std::make_unique<polymorphic_socket>(
        instantiate_socket(m_io_context, proxy_settings_for_i2p(), nullptr, nullptr, true, false));
    auto& stream = std::get<i2p_stream>(m_i2p_accept_socket->stream());
    stream.set_command(i2p_stream::command::accept);
    stream.set_session_id(m_i2p_connection.session_id());
    stream.async_connect({}, [self = weak_from_this()](error_code const& ec) {
        if (auto const s = self.lock()) s->on_i2p_accept(ec);
    });
}

void session_impl::on_i2p_accept(error_code const& ec)
{
    if (ec == boost::asio::error::operation_aborted)
    {
        // Closed by a change of bridge or at shutdown: the stream may go now that it has answered.
        m_i2p_accept_socket.reset();
        open_new_incoming_i2p_connection();
        return;
    }
    if (ec)
    {
        if (m_alerts.should_post<listen_failed_alert>())
            m_alerts.emplace_alert<listen_failed_alert>("i2p", operation_t::sock_accept, ec, socket_type_t::i2p);
        session_log("i2p SAM connection failure: %s", ec.message().c_str());
        // Dropped, so that the next successful open or reconciliation starts a new one.
        error_code ignore;
        m_i2p_accept_socket->close(ignore);
        m_i2p_accept_socket.reset();
        return;
    }
    polymorphic_socket s = std::move(*m_i2p_accept_socket);
    m_i2p_accept_socket.reset();
    incoming_connection(std::move(s));
    open_new_incoming_i2p_connection();
}

void session_impl::close_i2p() noexcept
{
    m_i2p_retry_timer.cancel();
    error_code ignore;
    m_i2p_connection.close(ignore);
    if (m_i2p_accept_socket && m_i2p_accept_socket->is_open()) m_i2p_accept_socket->close(ignore);
}

} // namespace quillon::aux
