// What the SOCKS, HTTP CONNECT and I2P streams share: the TCP connection to the proxy, its lookup,
// the destination asked for, and the connect chain that runs a proxy handshake.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quillon/error_code.hpp"

namespace quillon::aux {

class proxy_handshake;
struct handshake_step;

class proxy_base
{
public:
    using tcp = boost::asio::ip::tcp;
    using connect_handler = std::function<void(error_code const&)>;
    using next_layer_type = tcp::socket;
    using lowest_layer_type = tcp::socket;
    using executor_type = tcp::socket::executor_type;

    explicit proxy_base(boost::asio::io_context& ioc);
    proxy_base(proxy_base&&) noexcept = default;
    proxy_base& operator=(proxy_base&&) noexcept = default;
    ~proxy_base() = default;

    void set_proxy(std::string host, int port);
    std::string const& proxy_host() const noexcept { return m_proxy_host; }
    int proxy_port() const noexcept { return m_proxy_port; }

    executor_type get_executor() { return m_socket.get_executor(); }
    tcp::socket& next_layer() noexcept { return m_socket; }
    tcp::socket& lowest_layer() noexcept { return m_socket; }

    // Once the handshake is done the connection carries the destination's bytes unchanged.
    template <typename Buffers, typename Handler>
    auto async_read_some(Buffers const& buffers, Handler&& handler)
    {
        return m_socket.async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <typename Buffers, typename Handler>
    auto async_write_some(Buffers const& buffers, Handler&& handler)
    {
        return m_socket.async_write_some(buffers, std::forward<Handler>(handler));
    }
    template <typename Buffers>
    std::size_t read_some(Buffers const& buffers, error_code& ec)
    {
        return m_socket.read_some(buffers, ec);
    }
    std::size_t available(error_code& ec) const { return m_socket.available(ec); }
    template <typename Option>
    void set_option(Option const& opt, error_code& ec)
    {
        m_socket.set_option(opt, ec);
    }
    template <typename Option>
    void get_option(Option& opt, error_code& ec) const
    {
        m_socket.get_option(opt, ec);
    }
    void non_blocking(bool mode, error_code& ec) { m_socket.non_blocking(mode, ec); }
    bool is_open() const { return m_socket.is_open(); }
    tcp::endpoint local_endpoint(error_code& ec) const { return m_socket.local_endpoint(ec); }
    // The destination asked for, not the proxy; with not connected while the proxy connection is down.
    tcp::endpoint remote_endpoint(error_code& ec) const;
    // Forgets the destination, closes the proxy connection and cancels the proxy's lookup.
    void close(error_code& ec);
    // Cancels what is outstanding on the proxy connection, before a TLS shutdown.
    void cancel(error_code& ec) { m_socket.cancel(ec); }

protected:
    // Resolves the proxy, connects to its first address and runs handshake, then calls handler
    // exactly once. An I/O error closes the stream first; a refusal read from the proxy leaves it
    // open for its owner, unless the handshake asks for it to be closed.
    void connect_through(tcp::endpoint const& destination, proxy_handshake& handshake, connect_handler handler);
    // Runs a further exchange on the connection the handshake already opened, as the connect chain
    // runs its steps. A handshake that ends at once still answers later, never inside this call.
    void continue_with(handshake_step const& step, proxy_handshake& handshake, connect_handler handler);

private:
    void on_name_lookup(error_code const& ec, tcp::resolver::results_type const& results, proxy_handshake& handshake,
                        connect_handler& handler);
    void run(handshake_step const& step, proxy_handshake& handshake, connect_handler& handler);
    // True (after closing the stream and calling handler) when ec is a failure.
    bool check_io_error(error_code const& ec, connect_handler& handler);

    tcp::socket m_socket;
    std::string m_proxy_host;
    int m_proxy_port = 0;
    tcp::endpoint m_destination{boost::asio::ip::address_v4::any(), 0};
    tcp::resolver m_resolver;
};

} // namespace quillon::aux
