// The session's I2P side: the SAM control connection with its reconnection schedule, the one
// pending accept stream, and name lookups.
#include "quillon/aux/session_i2p.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "quillon/aux/i2p_stream.hpp"
#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/instantiate_socket.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/network_alerts.hpp"

namespace quillon::aux {

namespace {

// Retries wait 1, 2, 4 ... seconds, never more than five minutes.
constexpr int max_i2p_retry_delay = 300;

} // namespace

session_i2p::session_i2p(session_interface& ses, session_i2p_host& host, boost::asio::io_context& ios)
    : m_ses(ses), m_host(host), m_io_context(ios), m_i2p_connection(ios), m_i2p_retry_timer(ios)
{}

session_i2p::~session_i2p() = default;

void session_i2p::async_i2p_name_lookup(std::string const& name, i2p_lookup_handler handler)
{
    // Without a bridge no lookup could ever run: answer now rather than queue it for good.
    if (m_ses.settings().get_str(settings_pack::i2p_hostname).empty())
    {
        boost::asio::post(m_io_context,
                          [h = std::move(handler)] { h(errors::make_error_code(errors::no_i2p_router), {}); });
        return;
    }
    m_i2p_connection.async_name_lookup(name, std::move(handler));
}

void session_i2p::update_i2p_bridge()
{
    m_i2p_retry_timer.cancel();
    m_i2p_retry_pending = false;
    m_i2p_retry_delay = 1;

    session_settings const& settings = m_ses.settings();
    std::string const host = settings.get_str(settings_pack::i2p_hostname);
    int const port = settings.get_int(settings_pack::i2p_port);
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
        settings.get_int(settings_pack::i2p_inbound_quantity),
        settings.get_int(settings_pack::i2p_outbound_quantity),
        settings.get_int(settings_pack::i2p_inbound_length),
        settings.get_int(settings_pack::i2p_outbound_length),
        settings.get_int(settings_pack::i2p_inbound_length_variance),
        settings.get_int(settings_pack::i2p_outbound_length_variance),
    };
    m_i2p_connection.open(host, port, options, [ses = m_host.weak_session(), this](error_code const& ec) {
        if (auto const s = ses.lock()) on_i2p_open(ec);
    });
}

void session_i2p::on_i2p_open(error_code const& ec)
{
    if (!ec)
    {
        m_i2p_retry_pending = false;
        m_i2p_retry_delay = 1;
        open_new_incoming_i2p_connection();
        return;
    }
    if (m_ses.alerts().should_post<i2p_alert>()) m_ses.alerts().emplace_alert<i2p_alert>(ec);
    m_ses.session_log("i2p open failed (%d) %s", ec.value(), ec.message().c_str());
    schedule_i2p_reconnect();
}

void session_i2p::schedule_i2p_reconnect()
{
    if (m_ses.is_aborted() || m_ses.settings().get_str(settings_pack::i2p_hostname).empty() || m_i2p_retry_pending)
        return;
    m_ses.session_log("scheduling i2p reconnection in %d seconds", m_i2p_retry_delay);
    m_i2p_retry_pending = true;
    m_i2p_retry_timer.expires_after(m_i2p_retry_delay * m_i2p_retry_unit);
    m_i2p_retry_timer.async_wait([ses = m_host.weak_session(), this](error_code const& ec) {
        if (auto const s = ses.lock()) on_i2p_retry(ec);
    });
    m_i2p_retry_delay = std::min(m_i2p_retry_delay * 2, max_i2p_retry_delay);
}

void session_i2p::on_i2p_retry(error_code const& ec)
{
    if (ec == boost::asio::error::operation_aborted || m_ses.is_aborted()
        || m_ses.settings().get_str(settings_pack::i2p_hostname).empty())
        return;
    // A later attempt may be scheduled only once this one has failed.
    m_i2p_retry_pending = false;
    if (m_i2p_connection.is_open()) return;
    m_ses.session_log("attempting i2p reconnection");
    int const delay = m_i2p_retry_delay;
    update_i2p_bridge();
    // The bridge was opened anew: the schedule goes on where it was, not from 1 s.
    m_i2p_retry_delay = delay;
}

void session_i2p::check_i2p_connection()
{
    if (m_ses.settings().get_str(settings_pack::i2p_hostname).empty() || m_i2p_connection.is_open()
        || m_i2p_retry_pending)
        return;
    m_ses.session_log("i2p connection lost, scheduling reconnection");
    schedule_i2p_reconnect();
}

void session_i2p::open_new_incoming_i2p_connection()
{
    if (m_ses.is_aborted() || !m_i2p_connection.is_open() || m_i2p_accept_socket) return;
    m_i2p_accept_socket = std::make_unique<polymorphic_socket>(
        instantiate_socket(m_io_context, proxy_settings_for_i2p(), nullptr, nullptr, true, false));
    auto& stream = std::get<i2p_stream>(m_i2p_accept_socket->stream());
    stream.set_command(i2p_stream::command::accept);
    stream.set_session_id(m_i2p_connection.session_id());
    stream.async_connect({}, [ses = m_host.weak_session(), this](error_code const& ec) {
        if (auto const s = ses.lock()) on_i2p_accept(ec);
    });
}

void session_i2p::on_i2p_accept(error_code const& ec)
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
        if (m_ses.alerts().should_post<listen_failed_alert>())
            m_ses.alerts().emplace_alert<listen_failed_alert>("i2p", operation_t::sock_accept, ec, socket_type_t::i2p);
        m_ses.session_log("i2p SAM connection failure: %s", ec.message().c_str());
        // Dropped, so that the next successful open or reconciliation starts a new one.
        error_code ignore;
        m_i2p_accept_socket->close(ignore);
        m_i2p_accept_socket.reset();
        return;
    }
    polymorphic_socket s = std::move(*m_i2p_accept_socket);
    m_i2p_accept_socket.reset();
    m_host.incoming_connection(std::move(s));
    open_new_incoming_i2p_connection();
}

void session_i2p::close_i2p() noexcept
{
    m_i2p_retry_timer.cancel();
    error_code ignore;
    m_i2p_connection.close(ignore);
}

void session_i2p::close_i2p_accept() noexcept
{
    error_code ignore;
    if (m_i2p_accept_socket && m_i2p_accept_socket->is_open()) m_i2p_accept_socket->close(ignore);
}

} // namespace quillon::aux
