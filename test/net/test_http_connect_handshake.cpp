// HTTP CONNECT requests and reply heads, without a socket.
#include "quillon/aux/http_connect_handshake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/net_test_support.hpp"

namespace quillon {
namespace {

using aux::http_connect_handshake;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
namespace asio_error = boost::asio::error;

using test::test_net;
// The shortest usual success reply, 19 bytes with its blank line. Tests compare the consumed count
// with this size.
std::string const ok = "HTTP/1.0 200 OK\r\n\r\n";

// Each row is compared with the complete request text, so header order, line ends and the closing
// blank line are all fixed by this table.
TEST(http_connect_handshake, requests)
{
    struct
    {
        char const* what;
        // When empty, the target is the destination's address, with brackets for IPv6. Otherwise
        // the name replaces the address and only the destination's port is used; port 0 is left
        // out together with its colon.
        char const* dst_name;
        char const* user;
        // This counts only beside a user name. "user" with an empty password encodes "user:" as
        // dXNlcjo=, while a password alone adds no header.
        char const* password;
        tcp::endpoint destination;
        char const* request;
    } const cases[] = {
        {"IPv4", "", "", "", test_net, "CONNECT 192.0.2.1:6881 HTTP/1.0\r\nHost: 192.0.2.1:6881\r\n\r\n"},
        {"IPv6",
         "",
         "",
         "",
         {make_address("2001:db8::1"), 443},
         "CONNECT [2001:db8::1]:443 HTTP/1.0\r\nHost: [2001:db8::1]:443\r\n\r\n"},
        {"host name", "tracker.test", "", "", test_net,
         "CONNECT tracker.test:6881 HTTP/1.0\r\nHost: tracker.test:6881\r\n\r\n"},
        {"host name, port 0",
         "tracker.test",
         "",
         "",
         {make_address("192.0.2.1"), 0},
         "CONNECT tracker.test HTTP/1.0\r\nHost: tracker.test\r\n\r\n"},
        {"credentials", "", "user", "pass", test_net,
         "CONNECT 192.0.2.1:6881 HTTP/1.0\r\nHost: 192.0.2.1:6881\r\n"
         "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
        {"empty password keeps the colon", "", "user", "", test_net,
         "CONNECT 192.0.2.1:6881 HTTP/1.0\r\nHost: 192.0.2.1:6881\r\nProxy-Authorization: Basic dXNlcjo=\r\n\r\n"},
        {"password without user sends nothing", "", "", "secret", test_net,
         "CONNECT 192.0.2.1:6881 HTTP/1.0\r\nHost: 192.0.2.1:6881\r\n\r\n"},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        http_connect_handshake h;
        h.set_dst_name(c.dst_name);
        h.set_username(c.user, c.password);
        // The 6 bytes of "tunnel" follow the head and belong to the tunnelled connection. The
        // handshake must take 19 of the 25 bytes and leave the rest for the stream's reader.
        auto const r = test::drive(h, c.destination, ok + "tunnel");
        EXPECT_FALSE(r.error);
        EXPECT_EQ(r.written, c.request);
        // Nothing after the head is read.
        EXPECT_EQ(r.consumed, ok.size());
    }
}

TEST(http_connect_handshake, long_fields_are_kept_whole)
{
    http_connect_handshake h;
    // A length of 300 exceeds 255, the most that a one-byte length field as in SOCKS5 can express;
    // a CONNECT request has no such field.
    h.set_dst_name(std::string(300, 'n'));
    h.set_username(std::string(300, 'u'), "p");
    EXPECT_EQ(h.dst_name().size(), 300u);
    EXPECT_EQ(h.user_name().size(), 300u);
    auto const r = test::drive(h, test_net, ok);
    EXPECT_NE(r.written.find(std::string(300, 'n') + ":6881 HTTP/1.0"), std::string::npos);
}

TEST(http_connect_handshake, replies)
{
    struct
    {
        char const* head;
        // Among these rows only a status that is exactly 200 is accepted, whatever the HTTP
        // version or reason text, and bare line feeds end a head too. Signs, a fourth digit, a
        // missing number and a number too large for a 32-bit int are all refused.
        bool accepted;
    } const cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", true},
        {"HTTP/1.0 200 OK\nVia: x\n\n", true},
        {"HTTP/1.0 200\r\nProxy-Agent: test\r\n\r\n", true},
        {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", false},
        {"HTTP/1.0 2000 OK\r\n\r\n", false},
        {"HTTP/1.0 -200 OK\r\n\r\n", false},
        {"HTTP/1.0 --200 OK\r\n\r\n", false},
        {"HTTP/1.0 +200 OK\r\n\r\n", false},
        {"HTTP/1.0\r\n\r\n", false},
        {"garbage\n\n", false},
        {"HTTP/1.0 99999999999 OK\r\n\r\n", false},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.head);
        http_connect_handshake h;
        auto const r = test::drive(h, test_net, c.head);
        // Every head in the table is complete, so the handshake must decide on it without asking
        // for more bytes.
        EXPECT_FALSE(r.starved);
        if (c.accepted)
            EXPECT_FALSE(r.error);
        else
        {
            EXPECT_EQ(r.error, asio_error::operation_not_supported);
            // The proxy has answered by now, so the refusal also asks for the connection to be
            // closed once the handler has run.
            EXPECT_TRUE(r.close_after);
        }
    }
}

TEST(http_connect_handshake, an_endless_head_is_refused_at_8_kib)
{
    http_connect_handshake h;
    // The status line is a good one, but no blank line ever follows, so the success code alone
    // must not let the handshake finish.
    auto const r = test::drive(h, test_net, "HTTP/1.0 200 OK\r\n" + std::string(20000, 'x'));
    EXPECT_EQ(r.error, asio_error::operation_not_supported);
    EXPECT_TRUE(r.close_after);
    // Reading stops exactly at the limit, although the proxy offers 20017 bytes.
    EXPECT_EQ(r.consumed, http_connect_handshake::max_head_size);
}

TEST(http_connect_handshake, a_target_that_could_split_the_request_is_refused)
{
    // The names contain a line break, a space, a tab and the DEL character. The third is "tab", a
    // tab character and "here".
    for (char const* name : {"evil.test\r\nX-Injected: 1", "a b", "tab\there", "del\x7f"})
    {
        SCOPED_TRACE(name);
        http_connect_handshake h;
        h.set_dst_name(name);
        auto const r = test::drive(h, test_net, ok);
        EXPECT_EQ(r.error, asio_error::invalid_argument);
        // The name is checked before any output, so not even a partial request reaches the proxy.
        // That is also why no close is asked for, unlike after a refused reply.
        EXPECT_TRUE(r.written.empty());
        EXPECT_FALSE(r.close_after);
    }
}

TEST(http_connect_handshake, no_connect_writes_nothing)
{
    http_connect_handshake h;
    // The handshake then completes without a request or a reply, which is why the proxy script
    // below can be empty.
    h.set_no_connect(true);
    auto const r = test::drive(h, test_net, "");
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.written.empty());
}

TEST(http_connect_handshake, head_helpers)
{
    // A blank line ends a head only when something stands before it, so a terminator on its own is
    // not a complete head, with either kind of line end.
    EXPECT_FALSE(aux::http_head_complete(std::string_view("\n\n")));
    EXPECT_TRUE(aux::http_head_complete(std::string_view("a\n\n")));
    EXPECT_FALSE(aux::http_head_complete(std::string_view("\r\n\r\n")));
    EXPECT_TRUE(aux::http_head_complete(std::string_view("a\r\n\r\n")));
    EXPECT_FALSE(aux::http_head_complete(std::string_view("a\r\n\r")));
    EXPECT_EQ(aux::http_head_status("HTTP/1.0 200 OK"), 200);
    // The parser takes a minus sign and stops at the first character that is not a digit. "-200"
    // is therefore read as a negative number and cannot pass for 200.
    EXPECT_EQ(aux::http_head_status("HTTP/1.0 -7x"), -7);
    // No number gives an empty optional, which stays distinct from a status of 0.
    EXPECT_EQ(aux::http_head_status("HTTP/1.0 x"), std::nullopt);
}

} // namespace
} // namespace quillon
