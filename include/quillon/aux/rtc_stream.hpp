// The WebRTC data-channel stream. Nothing builds one until WebRTC signalling exists; it connects at
// once, and its reads and writes end with operation not supported.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "quillon/error_code.hpp"

namespace quillon::aux {

class rtc_stream
{
public:
    using executor_type = boost::asio::io_context::executor_type;
    using endpoint_type = boost::asio::ip::tcp::endpoint;

    explicit rtc_stream(boost::asio::io_context& ioc) : m_executor(ioc.get_executor()) {}

    executor_type get_executor() const noexcept { return m_executor; }
    bool is_open() const noexcept { return false; }
    void close(error_code& ec) { ec.clear(); }

    // Without an implementation: not connected, and the default endpoint.
    endpoint_type local_endpoint(error_code& ec) const { return not_connected(ec); }
    endpoint_type remote_endpoint(error_code& ec) const { return not_connected(ec); }
    std::size_t available(error_code& ec) const
    {
        ec.clear();
        return 0;
    }
    template <typename Buffers>
    std::size_t read_some(Buffers const&, error_code& ec)
    {
        ec = boost::asio::error::not_connected;
        return 0;
    }
    template <typename Buffers, typename Handler>
    void async_read_some(Buffers const&, Handler&& handler)
    {
        post_unsupported(std::forward<Handler>(handler));
    }
    template <typename Buffers, typename Handler>
    void async_write_some(Buffers const&, Handler&& handler)
    {
        post_unsupported(std::forward<Handler>(handler));
    }

private:
    static endpoint_type not_connected(error_code& ec)
    {
        ec = boost::asio::error::not_connected;
        return endpoint_type(boost::asio::ip::address_v4::any(), 0);
    }
    template <typename Handler>
    void post_unsupported(Handler&& handler)
    {
        boost::asio::post(m_executor, [h = std::forward<Handler>(handler)]() mutable {
            h(error_code(boost::asio::error::operation_not_supported), std::size_t(0));
        });
    }

    executor_type m_executor;
};

} // namespace quillon::aux
