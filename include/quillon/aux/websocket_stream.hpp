// The client side of one WebSocket connection to a "ws" or "wss" URL: lookup, TCP, TLS, upgrade,
// whole-message reads and writes, a keep-alive ping, and closes that a silent server cannot hold open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "quillon/address.hpp"
#include "quillon/aux/websocket_tcp_socket.hpp"
#include "quillon/error_code.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

class resolver_interface;

class websocket_stream : public std::enable_shared_from_this<websocket_stream>
{
public:
    using tcp = boost::asio::ip::tcp;
    using connect_handler = std::function<void(error_code const&)>;
    using io_handler = std::function<void(error_code const&, std::size_t)>;

    // A ping goes out after this long without a successful write or ping.
    static constexpr std::chrono::seconds keep_alive_interval{10};

    // Without a TLS context "wss" URLs are refused. close_wait bounds a closing handshake that Beast
    // starts by itself, on a frame that breaks the protocol or on the server's close frame: past it
    // the stream stops waiting for the server's end, and the pending read reports Beast's error.
    // The ping interval is for tests.
    websocket_stream(boost::asio::io_context& ioc, resolver_interface& resolver, boost::asio::ssl::context* tls,
                     time_duration close_wait, time_duration ping_interval = keep_alive_interval);
    ~websocket_stream();
    websocket_stream(websocket_stream const&) = delete;
    websocket_stream& operator=(websocket_stream const&) = delete;

    // Empty: the upgrade request carries no User-Agent.
    void set_user_agent(std::string user_agent) { m_user_agent = std::move(user_agent); }

    // Success means the upgrade completed and the stream is open. Every handler is posted.
    void async_connect(std::string const& url, connect_handler handler);
    // One whole message appended to buf; buf must live until the handler ran. Once the server's
    // close frame came, the read fails with Beast's "closed", however the connection then ended.
    void async_read(boost::beast::flat_buffer& buf, io_handler handler);
    // buf goes out as one text message; its bytes must live until the handler ran.
    void async_write(boost::asio::const_buffer buf, io_handler handler);
    // Withdraws a pending connect (operation aborted) and sends a close frame when open. Whatever
    // is still under way after `limit` (connect steps, a write the server does not read, the
    // closing handshake) is cut off with the socket, so that a silent server cannot keep the
    // loop running.
    void close(time_duration limit);

    bool is_open() const noexcept { return m_open; }
    bool is_connecting() const noexcept { return bool(m_connect_handler); }

private:
    using plain_stream = boost::beast::websocket::stream<websocket_tcp_socket>;
    using tls_stream = boost::beast::websocket::stream<boost::asio::ssl::stream<websocket_tcp_socket>>;

    // Each connect step carries the attempt it belongs to: a step of an earlier attempt reports to
    // nobody and leaves the current stream alone.
    bool current(std::uint32_t attempt) const noexcept { return attempt == m_attempt; }
    void complete_connect(error_code const& ec);
    void on_resolve(std::uint32_t attempt, error_code const& ec, std::vector<address> const& addresses);
    void on_connect(std::uint32_t attempt, error_code const& ec);
    void start_tls(std::uint32_t attempt);
    void on_tls_handshake(std::uint32_t attempt, error_code const& ec);
    void start_handshake(std::uint32_t attempt);
    void on_handshake(std::uint32_t attempt, error_code const& ec);
    void on_read(std::uint32_t attempt, io_handler const& handler, error_code const& ec, std::size_t bytes);
    void on_write(std::uint32_t attempt, io_handler const& handler, error_code const& ec, std::size_t bytes);
    void send_close_frame();
    void arm_close_deadline(time_duration limit);
    // Beast waits for the server's end of a closing handshake; one it started by itself gets close_wait.
    void on_teardown(std::uint32_t attempt);
    // The wait ends as if the server had ended the connection.
    void stop_receiving();
    // Ends every operation of the current attempt at once.
    void cut_off();
    void arm_ping_timer();
    void on_ping_timer(error_code const& ec);
    void on_ping(error_code const& ec);
    void post_io_error(io_handler handler, error_code const& ec);

    boost::asio::io_context& m_ioc;
    resolver_interface& m_resolver;
    boost::asio::ssl::context* m_tls;
    std::variant<plain_stream, tls_stream> m_stream;
    std::string m_url;
    std::string m_hostname;
    std::uint16_t m_port = 0;
    std::string m_target;
    std::string m_user_agent;
    std::vector<tcp::endpoint> m_endpoints;
    connect_handler m_connect_handler;
    std::uint32_t m_attempt = 0;
    bool m_open = false;
    // The server's close frame came on the current attempt.
    bool m_close_received = false;
    time_duration m_close_wait;
    time_duration m_ping_interval;
    boost::asio::steady_timer m_ping_timer;
    boost::asio::steady_timer m_close_deadline;
};

} // namespace quillon::aux
