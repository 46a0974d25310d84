// The TCP socket under a WebSocket client stream. Beast ends every closing handshake by waiting for
// the server to end the connection, and it bounds that wait only for a close it was asked for: one it
// starts by itself (on a frame that breaks the protocol, or on the server's close frame) waits for as
// long as the server holds the connection. This socket tells its owner when that wait begins, through
// Beast's teardown customisation point, so that the owner can bound it.
#pragma once

#include <functional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quillon::aux {

class websocket_tcp_socket : public boost::asio::ip::tcp::socket
{
public:
    using boost::asio::ip::tcp::socket::basic_stream_socket;

    // Called once, when the closing handshake starts waiting for the server's end.
    std::function<void()> on_teardown;

    void notify_teardown()
    {
        if (auto const notify = std::exchange(on_teardown, nullptr)) notify();
    }
};

// Found by argument-dependent lookup ahead of Beast's own, which each then runs.
template <typename Handler>
void async_teardown(boost::beast::role_type role, websocket_tcp_socket& socket, Handler&& handler)
{
    socket.notify_teardown();
    boost::beast::websocket::async_teardown(role, static_cast<boost::asio::ip::tcp::socket&>(socket),
                                            std::forward<Handler>(handler));
}

// Over TLS the wait begins with the TLS shutdown, before the socket's own teardown.
template <typename Handler>
void async_teardown(boost::beast::role_type role, boost::asio::ssl::stream<websocket_tcp_socket>& stream,
                    Handler&& handler)
{
    stream.next_layer().notify_teardown();
    boost::beast::async_teardown(role, stream, std::forward<Handler>(handler));
}

} // namespace quillon::aux
