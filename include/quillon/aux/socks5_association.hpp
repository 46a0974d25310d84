// The TCP control connection to a SOCKS5 proxy that holds a UDP relay open for a UDP socket.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/aux/proxy_settings.hpp"
#include "quillon/aux/socks5_associate_handshake.hpp"
#include "quillon/operations.hpp"

namespace quillon::aux {

class alert_manager;
class resolver_interface;

// The wait before attempt n + 1 after n consecutive failures: 5, 7, 9, 13, 17 ... at most 125 s.
std::chrono::seconds socks5_retry_delay(int failures);

// Resolves the proxy, connects with keep-alive, logs in, asks for UDP ASSOCIATE and holds the
// connection; a lost connection or a failed step is retried after a growing delay. Failures are
// posted as socks5_alerts. Every pending operation holds the object.
class socks5 : public std::enable_shared_from_this<socks5>
{
public:
    socks5(boost::asio::io_context& ioc, listen_socket_handle listen_socket, alert_manager& alerts,
           resolver_interface& resolver, bool send_local_endpoint);
    ~socks5();

    void start(proxy_settings const& settings);
    // Ends every later step; an outstanding lookup finishes and does nothing.
    void close();

    bool active() const noexcept { return m_active; }
    boost::asio::ip::udp::endpoint relay_endpoint() const noexcept { return m_relay; }
    int failures() const noexcept { return m_failures; }
    bool retry_pending() const noexcept { return m_retry_pending; }

private:
    using tcp = boost::asio::ip::tcp;

    void on_proxy_resolved(error_code const& ec, std::vector<address> const& addresses);
    void on_connect_timeout(error_code const& ec);
    void on_connected(error_code const& ec);
    void run(handshake_step const& step);
    void on_step_failed(error_code const& ec, operation_t op, bool final);
    void hold();
    void on_control_closed(error_code const& ec);
    void schedule_retry();
    void on_retry_timer(error_code const& ec);
    void alert(tcp::endpoint const& ep, operation_t op, error_code const& ec);
    void fail(tcp::endpoint const& ep, operation_t op, error_code const& ec);

    tcp::socket m_socket;
    resolver_interface& m_resolver;
    boost::asio::steady_timer m_connect_timer;
    boost::asio::steady_timer m_retry_timer;
    alert_manager& m_alerts;
    listen_socket_handle m_listen_socket;
    socks5_associate_handshake m_handshake;
    proxy_settings m_settings;
    tcp::endpoint m_proxy{address_v4::any(), 0};
    boost::asio::ip::udp::endpoint m_relay{address_v4::any(), 0};
    int m_failures = 0;
    bool const m_send_local_endpoint;
    bool m_closed = false;
    bool m_active = false;
    bool m_retry_pending = false;
    char m_hold_buffer[10];
};

} // namespace quillon::aux
