// The stream to an I2P SAM bridge, built for the i2p_proxy type. Until the SAM exchange exists it
// connects, reads and writes nothing: each ends with operation not supported.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "quillon/aux/proxy_base.hpp"

namespace quillon {

class i2p_stream : public aux::proxy_base
{
public:
    explicit i2p_stream(boost::asio::io_context& ioc) : proxy_base(ioc) {}

    template <typename Handler>
    void async_connect(tcp::endpoint const&, Handler&& handler)
    {
        boost::asio::post(get_executor(), [h = std::forward<Handler>(handler)]() mutable {
            h(error_code(boost::asio::error::operation_not_supported));
        });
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
    tcp::endpoint local_endpoint(error_code& ec) const
    {
        ec = boost::asio::error::not_connected;
        return {};
    }
    tcp::endpoint remote_endpoint(error_code& ec) const
    {
        ec = boost::asio::error::not_connected;
        return {};
    }

private:
    template <typename Handler>
    void post_unsupported(Handler&& handler)
    {
        boost::asio::post(get_executor(), [h = std::forward<Handler>(handler)]() mutable {
            h(error_code(boost::asio::error::operation_not_supported), std::size_t(0));
        });
    }
};

} // namespace quillon
