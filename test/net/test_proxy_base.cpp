// The proxy streams' connect chain over loopback, against proxies that answer from a script.
#include "quillon/aux/proxy_base.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/net_test_support.hpp"
#include "quillon/aux/http_stream.hpp"
#include "quillon/aux/socks5_stream.hpp"
#include "quillon/socks_error.hpp"

namespace quillon {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using test::hex_bytes;
using server = test::scripted_server;
namespace asio_error = boost::asio::error;

using test::test_net;

// Runs one async_connect to its end and returns the error its handler got. The optional stays
// empty if the handler has not run when run_until gives up, so a caller comparing it with an
// error_code still fails. The handler captures locals by reference, so it must not run after this
// function has returned.
template <typename Stream>
std::optional<error_code> connect(boost::asio::io_context& ioc, Stream& s, tcp::endpoint const& destination)
{
    std::optional<error_code> result;
    int calls = 0;
    s.async_connect(destination, [&](error_code const& ec) {
        result = ec;
        ++calls;
    });
    EXPECT_TRUE(test::run_until(ioc, [&] { return result.has_value(); }));
    // A stopped context ignores poll, so it is restarted first. The extra poll gives a handler
    // wrongly queued a second time its chance to run, which the count then shows.
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(calls, 1);
    return result;
}

TEST(proxy_stream, socks5_tunnel_carries_the_destinations_bytes)
{
    boost::asio::io_context ioc;
    // The greeting is 3 bytes and the request 10: four of header, four of IPv4 address, two of
    // port. "hello" goes out in the same send as the reply, so a stream reading past its reply
    // would swallow tunnel bytes.
    server proxy({server::expect{3}, server::send{hex_bytes("05 00")}, server::expect{10},
                  server::send{hex_bytes("05 00 00 01 7F 00 00 01 00 50") + "hello"}, server::expect{5}});
    socks5_stream s(ioc);
    s.set_proxy("127.0.0.1", proxy.port());
    EXPECT_FALSE(s.is_open());
    auto const r = connect(ioc, s, test_net);
    ASSERT_EQ(r, error_code());

    error_code ec;
    EXPECT_EQ(s.remote_endpoint(ec), test_net);
    EXPECT_FALSE(ec);
    // The bytes after the reply are the tunnel's, left for the owner.
    std::string got(5, '\0');
    boost::asio::read(s.next_layer(), boost::asio::buffer(got));
    EXPECT_EQ(got, "hello");
    boost::asio::write(s.next_layer(), boost::asio::buffer(std::string("world")));

    s.close(ec);
    proxy.wait();
    EXPECT_EQ(proxy.received(), hex_bytes("05 01 00 05 01 00 01 C0 00 02 01 1A E1") + "world");
    EXPECT_EQ(s.remote_endpoint(ec), tcp::endpoint(make_address("0.0.0.0"), 0));
    EXPECT_EQ(ec, asio_error::not_connected);
}

TEST(proxy_stream, a_refusal_leaves_the_stream_open_an_io_error_closes_it)
{
    boost::asio::io_context ioc;
    {
        // FF is the SOCKS5 answer for "no acceptable method". The proxy's refusal arrives whole,
        // so the socket stays open and the destination name is kept until close() clears it.
        server proxy({server::expect{3}, server::send{hex_bytes("05 FF")}});
        socks5_stream s(ioc);
        s.set_proxy("127.0.0.1", proxy.port());
        s.set_dst_name("kept.test");
        EXPECT_EQ(connect(ioc, s, test_net), error_code(socks_errors::unsupported_authentication_method));
        EXPECT_TRUE(s.is_open());
        EXPECT_EQ(s.dst_name(), "kept.test");
        error_code ec;
        s.close(ec);
        EXPECT_EQ(s.dst_name(), "");
    }
    {
        // The proxy hangs up in the middle of the greeting's reply.
        server proxy({server::expect{3}, server::send{hex_bytes("05")}, server::close_now{}});
        // The method reply is two bytes long. With one sent and the connection closed, the read
        // for the rest ends in eof, and that error closes the stream itself, without a call to
        // close().
        socks5_stream s(ioc);
        s.set_proxy("127.0.0.1", proxy.port());
        EXPECT_EQ(connect(ioc, s, test_net), error_code(boost::asio::error::eof));
        EXPECT_FALSE(s.is_open());
        error_code ec;
        EXPECT_EQ(s.remote_endpoint(ec), tcp::endpoint(make_address("0.0.0.0"), 0));
    }
}

TEST(proxy_stream, proxy_lookup_and_connect_failures_close_the_stream)
{
    boost::asio::io_context ioc;
    socks5_stream s(ioc);
    // A port that is no number fails the proxy's lookup without asking any name server.
    s.set_proxy("127.0.0.1", -1);
    auto r = connect(ioc, s, test_net);
    ASSERT_TRUE(r.has_value());
    // Just the failure is checked, not which code the lookup gave.
    EXPECT_TRUE(r->failed());
    EXPECT_FALSE(s.is_open());

    // A port nobody listens on: take one from a closed acceptor.
    int port = 0;
    {
        // Port 0 lets the system choose a free port. The acceptor closes at the end of this block,
        // before the connect that must be refused.
        tcp::acceptor a(ioc, {make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    aux::http_stream h(ioc);
    h.set_proxy("127.0.0.1", port);
    EXPECT_EQ(connect(ioc, h, test_net), error_code(asio_error::connection_refused));
    EXPECT_FALSE(h.is_open());
}

TEST(proxy_stream, http_connect_through_a_proxy)
{
    boost::asio::io_context ioc;
    // The X shares a send with the response header, so the read below gets it only if the stream
    // stopped exactly at the blank line.
    server proxy({server::expect_until{"\r\n\r\n"}, server::send{"HTTP/1.1 200 Connection established\r\n\r\nX"}});
    aux::http_stream s(ioc);
    s.set_proxy("127.0.0.1", proxy.port());
    s.set_username("user", "pass");
    ASSERT_EQ(connect(ioc, s, test_net), error_code());
    char c = 0;
    boost::asio::read(s.next_layer(), boost::asio::buffer(&c, 1));
    EXPECT_EQ(c, 'X');
    error_code ec;
    s.close(ec);
    proxy.wait();
    // The destination appears in both the request line and the Host header, and the credentials
    // given to set_username add the Basic header after them. The blank line ends the request.
    EXPECT_EQ(proxy.received(), "CONNECT 192.0.2.1:6881 HTTP/1.0\r\nHost: 192.0.2.1:6881\r\n"
                                "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
}

TEST(proxy_stream, http_refusal_closes_the_stream_before_the_handler_runs)
{
    boost::asio::io_context ioc;
    server proxy(
        {server::expect_until{"\r\n\r\n"}, server::send{"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"}});
    aux::http_stream s(ioc);
    s.set_proxy("127.0.0.1", proxy.port());
    s.set_dst_name("tracker.test");
    // Starts as true so that the final check passes only if the handler ran and saw the stream
    // already closed. The connect helper cannot be used here, since it does not look at the stream
    // from inside the handler.
    bool open_in_handler = true;
    std::optional<error_code> result;
    s.async_connect(test_net, [&](error_code const& ec) {
        result = ec;
        open_in_handler = s.is_open();
    });
    ASSERT_TRUE(test::run_until(ioc, [&] { return result.has_value(); }));
    // Unlike the SOCKS5 refusal above, a 407 status closes the stream, and closing also clears the
    // destination name.
    EXPECT_EQ(*result, asio_error::operation_not_supported);
    EXPECT_FALSE(open_in_handler);
    EXPECT_EQ(s.dst_name(), "");
}

TEST(proxy_stream, http_no_connect_sends_nothing)
{
    boost::asio::io_context ioc;
    server proxy({});
    aux::http_stream s(ioc);
    s.set_proxy("127.0.0.1", proxy.port());
    // With this set, connecting is done once the proxy itself is reached: no CONNECT request is
    // written, and the empty script has nothing to wait for.
    s.set_no_connect(true);
    ASSERT_EQ(connect(ioc, s, test_net), error_code());
    error_code ec;
    s.close(ec);
    proxy.wait();
    EXPECT_EQ(proxy.received(), "");
}

TEST(proxy_stream, moves_keep_the_settings_and_empty_the_source)
{
    boost::asio::io_context ioc;
    socks5_stream a(ioc);
    a.set_proxy("proxy.test", 1080);
    a.set_username("user", "pass");
    a.set_version(4);
    socks5_stream b(std::move(a));
    EXPECT_EQ(b.proxy_host(), "proxy.test");
    EXPECT_EQ(b.proxy_port(), 1080);
    EXPECT_EQ(b.user_name(), "user");
    EXPECT_EQ(b.version(), 4);
    // Reading the moved-from stream is deliberate: its user name must have gone to b, not been
    // copied.
    EXPECT_EQ(a.user_name(), "");
}

} // namespace
} // namespace quillon
