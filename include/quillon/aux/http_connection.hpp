// The engine's HTTP/1.1 client: one GET (or a caller-written request) at a time, delivered whole,
// through any of the engine's sockets and proxies, with redirects, gzip and a completion time-out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quillon/address.hpp"
#include "quillon/aux/http_parser.hpp"
#include "quillon/aux/polymorphic_socket.hpp"
#include "quillon/aux/proxy_settings.hpp"
#include "quillon/aux/resolver_interface.hpp"
#include "quillon/error_code.hpp"
#include "quillon/time.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quillon::aux {

class i2p_connection;

// The local side an outgoing request binds to: a device name and an address (port 0).
struct http_bind_info
{
    std::string device;
    address ip;

    friend bool operator==(http_bind_info const&, http_bind_info const&) = default;
};

class http_connection : public std::enable_shared_from_this<http_connection>
{
public:
    using tcp = boost::asio::ip::tcp;
    // The body is a span into the connection's buffer (or an inflated copy) valid during the call.
    using completion_handler =
        std::function<void(error_code const&, http_parser const&, std::span<char const>, http_connection&)>;
    using connect_handler = std::function<void(http_connection&)>;
    using endpoint_filter = std::function<void(http_connection&, std::vector<tcp::endpoint>&)>;
    using hostname_filter = std::function<bool(http_connection&, std::string_view)>;

    http_connection(boost::asio::io_context& ioc, resolver_interface& resolver, completion_handler handler,
                    int max_size, connect_handler on_connect = {}, endpoint_filter filter = {},
                    hostname_filter filter_hostname = {}, boost::asio::ssl::context* ssl_ctx = nullptr);
    ~http_connection();
    http_connection(http_connection const&) = delete;
    http_connection& operator=(http_connection const&) = delete;

    // Writes a GET request for url and starts it. Every failure, a refused URL included, reaches
    // the completion handler posted, never from inside this call. auth ("user:password") is used
    // when the URL carries no user information of its own. With an I2P connection a ".i2p" host is
    // reached through its SAM bridge, with four times the time-out.
    void get(std::string const& url, time_duration timeout, proxy_settings const* ps = nullptr, int redirects = 5,
             std::string const& user_agent = {}, std::optional<http_bind_info> const& bind_addr = {},
             resolver_flags flags = {}, std::string const& auth = {}, i2p_connection* i2p = nullptr);

    // Connects to hostname:port and writes the send buffer, which the caller fills before this
    // call or from the connect handler.
    void start(std::string const& hostname, int port, time_duration timeout, proxy_settings const* ps = nullptr,
               bool ssl = false, int redirects = 5, std::optional<http_bind_info> const& bind_addr = {},
               resolver_flags flags = {}, i2p_connection* i2p = nullptr);

    // Ends everything; no completion follows. Without force a TLS socket says goodbye first.
    void close(bool force = false);

    std::string const& url() const noexcept { return m_url; }
    polymorphic_socket const* socket() const noexcept { return m_sock.get(); }
    std::vector<tcp::endpoint> const& endpoints() const noexcept { return m_endpoints; }
    http_parser const& parser() const noexcept { return m_parser; }
    std::string& sendbuffer() noexcept { return m_sendbuffer; }

private:
    void on_resolve(error_code const& ec, std::vector<address> const& addresses);
    // A fresh socket, bound and given the TLS host name: one per attempt, since a TLS or proxy
    // stream that failed half-way is not reused.
    error_code make_socket(std::string const& hostname);
    void connect();
    // I2P: the host's destination, by lookup unless the name is one already, then a SAM stream to it.
    void on_i2p_resolve(error_code const& ec, std::string_view destination);
    void connect_i2p(std::string_view destination);
    void on_connect(error_code const& ec);
    void write_request(std::size_t written);
    void on_write(error_code const& ec);
    void read_more();
    void on_read(error_code const& ec, std::size_t bytes);
    // Delivers the outcome of the current request once.
    void callback(error_code ec, std::span<char> body = {});
    void post_callback(error_code const& ec);
    void arm_timer(time_point expiry);
    static void on_timeout(std::weak_ptr<http_connection> p, error_code const& ec);
    void close_socket();

    std::string m_sendbuffer;
    std::vector<char> m_recvbuffer;
    boost::asio::io_context& m_ioc;
    // The host of the current connection: the target, or the HTTP proxy of a plain request.
    std::string m_hostname;
    std::string m_url;
    std::string m_user_agent;
    std::vector<tcp::endpoint> m_endpoints;
    int m_next_ep = 0;
    // Shared with the operations under way on it, so that a socket replaced while they finish
    // outlives them; their completions are then ignored.
    std::shared_ptr<polymorphic_socket> m_sock;
    boost::asio::ssl::context* m_ssl_ctx;
    resolver_interface& m_resolver;
    http_parser m_parser;
    completion_handler m_handler;
    connect_handler m_connect_handler;
    endpoint_filter m_filter_handler;
    hostname_filter m_hostname_filter;
    boost::asio::steady_timer m_timer;
    time_duration m_completion_timeout = std::chrono::seconds(5);
    // The time-out counts from here; it moves when a lookup ends or a connection stands or fails
    // over, never on received data, so it bounds the whole exchange.
    time_point m_last_receive = clock_type::now();
    proxy_settings m_proxy;
    // The session's SAM connection, for ".i2p" hosts; null when I2P is off.
    i2p_connection* m_i2p_conn = nullptr;
    std::optional<http_bind_info> m_bind_addr;
    std::string m_auth;
    int m_read_pos = 0;
    int m_redirects = 5;
    int m_max_size;
    resolver_flags m_resolve_flags{};
    std::uint16_t m_port = 0;
    bool m_called = false;
    bool m_ssl = false;
    bool m_abort = false;
    bool m_connecting = false;
    bool m_resolving = false;
};

} // namespace quillon::aux
