// TLS over one of the engine's streams (TCP, a proxy tunnel, uTP), held on the heap so that moving
// it moves one pointer.
#pragma once

#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "quillon/aux/ssl.hpp"
#include "quillon/error_code.hpp"

namespace quillon::aux {

// The inner stream's connect, as each kind does it.
template <typename Handler>
void connect_inner(boost::asio::ip::tcp::socket& s, boost::asio::ip::tcp::endpoint const& ep, Handler&& h)
{
    if (!s.is_open())
    {
        error_code ec;
        s.open(ep.protocol(), ec);
        if (ec)
        {
            boost::asio::post(s.get_executor(), [h = std::forward<Handler>(h), ec]() mutable { h(ec); });
            return;
        }
    }
    s.async_connect(ep, std::forward<Handler>(h));
}

template <typename Stream, typename Handler>
void connect_inner(Stream& s, boost::asio::ip::tcp::endpoint const& ep, Handler&& h)
{
    s.async_connect(ep, std::forward<Handler>(h));
}

template <typename Inner>
class ssl_stream
{
public:
    using stream_type = boost::asio::ssl::stream<Inner>;
    using next_layer_type = Inner;
    using executor_type = typename stream_type::executor_type;

    ssl_stream(boost::asio::io_context& ioc, boost::asio::ssl::context& ctx)
        : m_stream(std::make_unique<stream_type>(ioc, ctx))
    {}
    // Takes an inner stream already made, an accepted or an incoming uTP one.
    ssl_stream(Inner&& inner, boost::asio::ssl::context& ctx)
        : m_stream(std::make_unique<stream_type>(std::move(inner), ctx))
    {}

    // False once moved from: every operation then fails with bad file descriptor.
    bool has_stream() const noexcept { return m_stream != nullptr; }

    Inner& next_layer() { return stream().next_layer(); }
    Inner const& next_layer() const { return const_cast<ssl_stream*>(this)->stream().next_layer(); }
    ssl::connection* native_handle() { return stream().native_handle(); }
    executor_type get_executor() { return stream().get_executor(); }

    // Connects the inner stream, then runs the client handshake; handler gets the first error.
    template <typename Handler>
    void async_connect(boost::asio::ip::tcp::endpoint const& ep, Handler handler)
    {
        connect_inner(next_layer(), ep,
                      [this, h = std::move(handler)](error_code const& ec) mutable { connected(ec, std::move(h)); });
    }

    template <typename Handler>
    void connected(error_code const& ec, Handler handler)
    {
        if (ec)
        {
            handler(ec);
            return;
        }
        stream().async_handshake(boost::asio::ssl::stream_base::client, std::move(handler));
    }

    // The server handshake of an incoming connection.
    template <typename Handler>
    void async_accept_handshake(Handler handler)
    {
        stream().async_handshake(boost::asio::ssl::stream_base::server, std::move(handler));
    }

    template <typename Buffers, typename Handler>
    void async_read_some(Buffers const& buffers, Handler&& handler)
    {
        stream().async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <typename Buffers, typename Handler>
    void async_write_some(Buffers const& buffers, Handler&& handler)
    {
        stream().async_write_some(buffers, std::forward<Handler>(handler));
    }
    template <typename Buffers>
    std::size_t read_some(Buffers const& buffers, error_code& ec)
    {
        if (!has_stream())
        {
            ec = bad_descriptor();
            return 0;
        }
        return m_stream->read_some(buffers, ec);
    }

    // The close-notify exchange.
    template <typename Handler>
    void async_shutdown(Handler&& handler)
    {
        stream().async_shutdown(std::forward<Handler>(handler));
    }

    // Verifies the server's certificate against host (its IP address when host is a literal),
    // forgets a server-name callback on the context and sends host as the server name.
    void setup_hostname(std::string const& host, error_code& ec)
    {
        if (!has_stream())
        {
            ec = bad_descriptor();
            return;
        }
        m_stream->set_verify_callback(boost::asio::ssl::host_name_verification(host), ec);
        if (ec) return;
        ssl::set_server_name_callback(::SSL_get_SSL_CTX(native_handle()), nullptr, nullptr, ec);
        if (ec) return;
        ssl::set_host_name(native_handle(), host, ec);
    }

    static error_code bad_descriptor() { return make_error_code(boost::system::errc::bad_file_descriptor); }

private:
    stream_type& stream()
    {
        if (!has_stream()) throw boost::system::system_error(bad_descriptor());
        return *m_stream;
    }

    std::unique_ptr<stream_type> m_stream;
};

} // namespace quillon::aux
