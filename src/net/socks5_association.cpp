// Setting up and holding a SOCKS5 UDP association, with retries.
#include "quillon/aux/socks5_association.hpp"

#include <algorithm>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/resolver_interface.hpp"
#include "quillon/network_alerts.hpp"

namespace quillon::aux {

namespace {

// How long an idle control connection waits before probing, and between probes: the whole
// seconds nearest to the 30 milliseconds the WinSock control takes.
constexpr int keep_alive_seconds = 1;
// Covers only the TCP connect; on_connected() cancels the timer before the handshake starts.
constexpr auto connect_timeout = std::chrono::seconds(10);
// Bounds both the counter and the square taken from it: 200 * 200 / 2 = 20000 fits easily in an
// int.
constexpr int max_counted_failures = 200;

template <int Level, int Name>
using int_option = boost::asio::detail::socket_option::integer<Level, Name>;

} // namespace

// The wait grows with the square of the failures, from 5 seconds up to 125. With 0 failures it is
// 5 seconds; 3 give 9 / 2 = 4, so 9 seconds; 10 give 55; from 16 on, 128 is capped to 120 and the
// wait stays at 125.
std::chrono::seconds socks5_retry_delay(int failures)
{
    int const n = std::clamp(failures, 0, max_counted_failures);
    return std::chrono::seconds(std::min(n * n / 2, 120) + 5);
}

socks5::socks5(boost::asio::io_context& ioc, listen_socket_handle listen_socket, alert_manager& alerts,
               resolver_interface& resolver, bool send_local_endpoint)
    : m_socket(ioc),
      m_resolver(resolver),
      m_connect_timer(ioc),
      m_retry_timer(ioc),
      m_alerts(alerts),
      m_listen_socket(std::move(listen_socket)),
      m_send_local_endpoint(send_local_endpoint)
{}

// Every asynchronous operation started here holds a shared_ptr to the object, so none is still
// pending when the destructor runs.
socks5::~socks5()
{
    error_code ignore;
    m_socket.close(ignore);
}

void socks5::alert(tcp::endpoint const& ep, operation_t op, error_code const& ec)
{
    if (m_alerts.should_post<socks5_alert>()) m_alerts.emplace_alert<socks5_alert>(ep, op, ec);
}

// For failures worth another attempt: reports, counts and schedules. The count goes up first, so
// that the delay already reflects this failure.
void socks5::fail(tcp::endpoint const& ep, operation_t op, error_code const& ec)
{
    alert(ep, op, ec);
    ++m_failures;
    schedule_retry();
}

// Begins one attempt: resolve, connect, handshake, then hold the connection open. on_retry_timer()
// comes back here, so the proxy name is resolved again on each attempt. The object must already be
// owned by a shared_ptr, because shared_from_this() is called here.
void socks5::start(proxy_settings const& settings)
{
    m_settings = settings;
    // Only the port is known yet; on_proxy_resolved() fills in the address.
    m_proxy = tcp::endpoint(address_v4::any(), settings.port);
    m_resolver.async_resolve(settings.hostname, resolve_abortable,
                             [self = shared_from_this()](error_code const& ec, std::vector<address> const& addresses) {
                                 self->on_proxy_resolved(ec, addresses);
                             });
}

// m_closed is set first and is never reset here. Handlers that are already queued still run after
// the cancellations, and they see the flag and return without starting new work.
void socks5::close()
{
    m_closed = true;
    m_active = false;
    error_code ignore;
    m_socket.close(ignore);
    m_connect_timer.cancel();
    m_retry_timer.cancel();
    m_retry_pending = false;
}

void socks5::on_proxy_resolved(error_code const& ec, std::vector<address> const& addresses)
{
    if (m_closed || ec == boost::asio::error::operation_aborted) return;
    tcp::endpoint local;
    try
    {
        // Needed before ec is looked at: m_proxy has no address yet, so lookup failures are
        // reported against this local endpoint.
        local = m_listen_socket.get_local_endpoint();
    }
    catch (std::bad_weak_ptr const&)
    {
        // The listen socket is gone; its UDP socket closes us next.
        return;
    }
    if (ec)
    {
        fail(local, operation_t::hostname_lookup, ec);
        return;
    }
    // Takes the first address the listen socket can route to, such as an IPv6 one for a socket
    // that has no IPv4 route. If there is none, the attempt counts as a failure and is retried.
    auto const routable = std::find_if(addresses.begin(), addresses.end(),
                                       [this](address const& a) { return m_listen_socket.can_route(a); });
    if (routable == addresses.end())
    {
        fail(local, operation_t::hostname_lookup, make_error_code(boost::system::errc::host_unreachable));
        return;
    }
    m_proxy.address(*routable);

    error_code e;
    m_socket.open(m_proxy.protocol(), e);
    // Failing to open a socket is reported without scheduling a retry, unlike the bind failure
    // below.
    if (e)
    {
        alert(m_proxy, operation_t::sock_open, e);
        return;
    }
    // A dead proxy shows as a failed keep-alive probe on the otherwise silent connection.
    m_socket.set_option(boost::asio::socket_base::keep_alive(true), e);
    if (e) alert(m_proxy, operation_t::sock_option, e);
    m_socket.set_option(int_option<IPPROTO_TCP, TCP_KEEPIDLE>(keep_alive_seconds), e);
    // Skipped when the idle time was refused, so e keeps that error and one alert covers both
    // options. The connection goes ahead even without keep-alive.
    if (!e) m_socket.set_option(int_option<IPPROTO_TCP, TCP_KEEPINTVL>(keep_alive_seconds), e);
    if (e) alert(m_proxy, operation_t::sock_option, e);

    // Binding to the listen socket's address makes the control connection leave from the same
    // local address as the UDP traffic. Port 0 lets the system choose a free port.
    m_socket.bind(tcp::endpoint(local.address(), 0), e);
    if (e)
    {
        fail(m_proxy, operation_t::sock_bind, e);
        return;
    }
    m_socket.async_connect(m_proxy, [self = shared_from_this()](error_code const& err) { self->on_connected(err); });
    m_connect_timer.expires_after(connect_timeout);
    m_connect_timer.async_wait([self = shared_from_this()](error_code const& err) { self->on_connect_timeout(err); });
}

void socks5::on_connect_timeout(error_code const& ec)
{
    if (ec == boost::asio::error::operation_aborted || m_closed) return;
    error_code ignore;
    // Closing the socket aborts the pending connect. on_connected() then runs with
    // operation_aborted and returns, so this failure is counted once, by the call below.
    m_socket.close(ignore);
    fail(m_proxy, operation_t::connect, errors::timed_out);
}

void socks5::on_connected(error_code const& ec)
{
    m_connect_timer.cancel();
    if (ec == boost::asio::error::operation_aborted || m_closed) return;
    if (ec)
    {
        fail(m_proxy, operation_t::connect, ec);
        return;
    }
    std::optional<tcp::endpoint> announce;
    if (m_send_local_endpoint && m_listen_socket) announce = m_listen_socket.get_local_endpoint();
    run(m_handshake.start(m_settings, announce));
}

// Carries out one step and, from its completion handler, asks the handshake for the next, until a
// step is done. The asio buffer only refers to the bytes, so they must stay unchanged until the
// handler runs; the captured self keeps m_handshake alive until then.
void socks5::run(handshake_step const& step)
{
    auto const buffer = boost::asio::buffer(step.bytes.data(), step.bytes.size());
    auto const next = [self = shared_from_this()](bool written) {
        return [self, written](error_code const& ec, std::size_t) {
            if (self->m_closed) return;
            if (ec)
            {
                // An I/O error says nothing about whether the proxy would accept us, so it is
                // never final.
                self->on_step_failed(ec, self->m_handshake.operation(), false);
                return;
            }
            self->run(written ? self->m_handshake.on_written() : self->m_handshake.on_read());
        };
    };
    switch (step.what)
    {
    case handshake_step::action::write: boost::asio::async_write(m_socket, buffer, next(true)); return;
    case handshake_step::action::read: boost::asio::async_read(m_socket, buffer, next(false)); return;
    case handshake_step::action::done:
        if (step.error)
        {
            on_step_failed(step.error, operation_t::handshake, m_handshake.refusal_is_final());
            return;
        }
        // The proxy's own address is passed in for replies that leave the relay address
        // unspecified.
        m_relay = m_handshake.relay_endpoint(m_proxy.address());
        m_active = true;
        // A working association clears the count, so if it drops later the first retry comes after
        // 5 seconds.
        m_failures = 0;
        hold();
        return;
    }
}

void socks5::on_step_failed(error_code const& ec, operation_t op, bool final)
{
    // The next attempt starts on a fresh connection; this one is of no more use.
    error_code ignore;
    m_socket.close(ignore);
    // A final refusal, such as no shared login method, would only repeat itself, so it is reported
    // and no retry is scheduled.
    if (final)
    {
        alert(m_proxy, op, ec);
        return;
    }
    fail(m_proxy, op, ec);
}

void socks5::hold()
{
    // The proxy sends nothing more; the read ends when it drops the association.
    boost::asio::async_read(
        m_socket, boost::asio::buffer(m_hold_buffer),
        [self = shared_from_this()](error_code const& ec, std::size_t) { self->on_control_closed(ec); });
}

// Losing the control connection ends the association, so m_active is cleared before anything else.
// The failure count is left alone: the association did work.
void socks5::on_control_closed(error_code const& ec)
{
    m_active = false;
    if (ec == boost::asio::error::operation_aborted || m_closed) return;
    // The read can also end without an error, once m_hold_buffer is full. That raises no alert,
    // but the association is set up again all the same.
    if (ec) alert(m_proxy, operation_t::sock_read, ec);
    schedule_retry();
}

// Setting a new expiry cancels any wait still pending on the timer, whose handler then gets an
// error and returns, so calling this twice leaves one retry.
void socks5::schedule_retry()
{
    m_failures = std::min(m_failures, max_counted_failures);
    auto const delay = socks5_retry_delay(m_failures);
    auto const now = clock_type::now();
    // Saturates instead of wrapping past the clock's end.
    m_retry_timer.expires_at(now > time_point::max() - delay ? time_point::max() : now + delay);
    m_retry_pending = true;
    m_retry_timer.async_wait([self = shared_from_this()](error_code const& ec) { self->on_retry_timer(ec); });
}

void socks5::on_retry_timer(error_code const& ec)
{
    if (ec || m_closed) return;
    m_retry_pending = false;
    error_code ignore;
    // Some failures, such as a failed bind, leave the socket open; it has to be closed before the
    // next attempt can open it again.
    m_socket.close(ignore);
    start(m_settings);
}

} // namespace quillon::aux
