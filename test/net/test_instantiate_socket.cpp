// Which stream a new connection gets, and the uTP manager's factory of incoming sockets.
#include "quillon/aux/instantiate_socket.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/utp_socket_impl.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon {
namespace {

using aux::instantiate_socket;
using aux::polymorphic_socket;
using aux::proxy_settings;
namespace asio_ssl = boost::asio::ssl;

// The type is a plain int so that a test can pass a value that names no proxy, such as 9. Login
// fields are filled in for every type, which lets the tests see where they are dropped.
proxy_settings proxy_of_type(int type, bool peers = true, bool trackers = true)
{
    proxy_settings p;
    p.type = std::uint8_t(type);
    p.hostname = "proxy.test";
    p.port = 1080;
    p.username = "user";
    p.password = "pass";
    p.proxy_peer_connections = peers;
    p.proxy_tracker_connections = trackers;
    return p;
}

// The manager takes ioc, settings and stats, so it is declared after them: members are built in
// this order and destroyed in reverse. Its first callback discards whatever it is given, and
// without a TLS context it is the plain uTP manager.
struct instantiate_fixture : ::testing::Test
{
    boost::asio::io_context ioc;
    asio_ssl::context ctx{asio_ssl::context::tls};
    aux::session_settings settings{settings_pack()};
    aux::counters stats;
    aux::utp_socket_manager utp{[](auto&&...) {}, {}, ioc, settings, stats};
};

// Several rows satisfy more than one rule, so the result shows which is applied first. A SOCKS5
// proxy together with a uTP manager gives uTP, and an I2P proxy together with a TLS context gives
// I2P. The proxy type decides only when the connection is one that the proxy is to carry.
TEST_F(instantiate_fixture, the_rules_in_order)
{
    struct
    {
        char const* what;
        proxy_settings ps;
        bool tls;
        bool with_utp;
        bool peer;
        bool tracker;
        socket_type_t expected;
    } const cases[] = {
        {"uTP ignores the proxy", proxy_of_type(settings_pack::socks5), false, true, true, false, socket_type_t::utp},
        {"TLS over uTP", proxy_of_type(settings_pack::none), true, true, true, false, socket_type_t::utp_ssl},
        {"I2P ignores TLS", proxy_of_type(settings_pack::i2p_proxy), true, false, true, false, socket_type_t::i2p},
        {"no proxy", proxy_of_type(settings_pack::none), false, false, true, false, socket_type_t::tcp},
        {"no proxy, TLS", proxy_of_type(settings_pack::none), true, false, false, false, socket_type_t::tcp_ssl},
        {"peers not proxied", proxy_of_type(settings_pack::socks5, false), false, false, true, false,
         socket_type_t::tcp},
        {"peers not proxied, TLS", proxy_of_type(settings_pack::socks5, false), true, false, true, false,
         socket_type_t::tcp_ssl},
        {"trackers not proxied", proxy_of_type(settings_pack::http, true, false), false, false, false, true,
         socket_type_t::tcp},
        {"HTTP", proxy_of_type(settings_pack::http), false, false, true, false, socket_type_t::http},
        {"HTTP with login, TLS", proxy_of_type(settings_pack::http_pw), true, false, true, false,
         socket_type_t::http_ssl},
        {"SOCKS4", proxy_of_type(settings_pack::socks4), false, false, false, false, socket_type_t::socks5},
        {"SOCKS5 with login, TLS", proxy_of_type(settings_pack::socks5_pw), true, false, true, false,
         socket_type_t::socks5_ssl},
        {"unknown type, peers not proxied", proxy_of_type(9, false), false, false, true, false, socket_type_t::tcp},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A null context means no TLS and a null manager means no uTP, so the two flags become
        // pointers here.
        auto const s =
            instantiate_socket(ioc, c.ps, c.tls ? &ctx : nullptr, c.with_utp ? &utp : nullptr, c.peer, c.tracker);
        EXPECT_EQ(aux::socket_type_idx(s), c.expected);
    }
}

// Type 9 throws only when it is consulted. Here peers are proxied, so it is; in the last row of
// the table above they are not, and the same type gives a plain TCP socket.
TEST_F(instantiate_fixture, an_unknown_type_throws)
{
    try
    {
        instantiate_socket(ioc, proxy_of_type(9), nullptr, nullptr, true, false);
        FAIL() << "no exception";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "unknown socket type");
    }
}

TEST_F(instantiate_fixture, proxy_fields)
{
    auto p = proxy_of_type(settings_pack::socks5_pw);
    p.username = std::string(300, 'u');
    auto s = instantiate_socket(ioc, p, nullptr, nullptr, true, false);
    // std::get throws if the socket holds another kind, so it checks the choice as well. The
    // reference points into s, which must stay alive while it is used.
    auto const& socks = std::get<socks5_stream>(s.stream());
    // SOCKS5 sends the length of a user name in one byte, so 300 characters are cut to 255.
    EXPECT_EQ(socks.user_name().size(), 255u);
    EXPECT_EQ(socks.proxy_host(), "proxy.test");
    EXPECT_EQ(socks.proxy_port(), 1080);
    EXPECT_EQ(socks.version(), 5);

    // proxy_of_type supplied "user" and "pass", yet neither reaches a SOCKS4 stream.
    auto s4 = instantiate_socket(ioc, proxy_of_type(settings_pack::socks4), nullptr, nullptr, true, false);
    auto const& socks4 = std::get<socks5_stream>(s4.stream());
    EXPECT_EQ(socks4.version(), 4);
    EXPECT_EQ(socks4.command(), 1);
    EXPECT_EQ(socks4.user_name(), "");
    EXPECT_EQ(socks4.password(), "");

    // SOCKS5 without login carries no credentials either.
    auto s5 = instantiate_socket(ioc, proxy_of_type(settings_pack::socks5), nullptr, nullptr, true, false);
    EXPECT_EQ(std::get<socks5_stream>(s5.stream()).user_name(), "");

    auto ph = proxy_of_type(settings_pack::http_pw);
    ph.username = std::string(300, 'u');
    auto h = instantiate_socket(ioc, ph, nullptr, nullptr, true, false);
    // An HTTP login has no one-byte length, and all 300 characters are kept.
    EXPECT_EQ(std::get<aux::http_stream>(h.stream()).user_name().size(), 300u);

    // The I2P bridge's address comes from the same proxy fields, even for a connection that is
    // neither to a peer nor to a tracker.
    auto i = instantiate_socket(ioc, proxy_of_type(settings_pack::i2p_proxy), nullptr, nullptr, false, false);
    EXPECT_EQ(std::get<i2p_stream>(i.stream()).proxy_host(), "proxy.test");

    // A uTP socket comes with its implementation.
    auto u = instantiate_socket(ioc, proxy_of_type(settings_pack::none), nullptr, &utp, true, false);
    EXPECT_NE(u.get_utp_impl(), nullptr);
    auto ut = instantiate_socket(ioc, proxy_of_type(settings_pack::none), &ctx, &utp, true, false);
    EXPECT_NE(ut.get_utp_impl(), nullptr);
}

TEST_F(instantiate_fixture, incoming_utp_sockets)
{
    // The TLS manager's sockets are TLS over uTP. Managers outlive the streams on their sockets.
    aux::utp_socket_manager tls_utp{[](auto&&...) {}, {}, ioc, settings, stats, &ctx};
    std::vector<polymorphic_socket> accepted;
    // The factory makes a socket for the manager it is given and offers its implementation to the
    // second argument. Only when that returns true does the finished socket go to the callback
    // here.
    auto const factory =
        aux::incoming_utp_socket_factory([&](polymorphic_socket s) { accepted.push_back(std::move(s)); });
    aux::utp_socket_impl* offered = nullptr;
    // A refusal makes the factory return false. A non-null offered proves that the question was
    // asked, and the empty vector that the socket went no further. The pointer is only compared,
    // never followed, so it does not matter whether the refused implementation still exists.
    EXPECT_FALSE(factory(utp, [&](aux::utp_socket_impl& s) {
        offered = &s;
        return false;
    }));
    EXPECT_NE(offered, nullptr);
    EXPECT_TRUE(accepted.empty());

    EXPECT_TRUE(factory(utp, [&](aux::utp_socket_impl& s) {
        offered = &s;
        return true;
    }));
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(aux::socket_type_idx(accepted[0]), socket_type_t::utp);
    // The accepted stream sits on the very implementation that was offered, not on a second one.
    EXPECT_EQ(accepted[0].get_utp_impl(), offered);

    // The same factory serves both managers; the one passed in decides between uTP and TLS over
    // uTP.
    EXPECT_TRUE(factory(tls_utp, [](aux::utp_socket_impl&) { return true; }));
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(aux::socket_type_idx(accepted[1]), socket_type_t::utp_ssl);
}

} // namespace
} // namespace quillon
