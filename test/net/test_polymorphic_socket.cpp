// The socket variant: kinds and names, dispatch of options and endpoints, and moved-from TLS.
#include "quillon/aux/polymorphic_socket.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <boost/asio/error.hpp>

#include "net/net_test_support.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/utp_socket_manager.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon {
namespace {

using aux::polymorphic_socket;
using aux::tcp_socket;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
namespace asio_ssl = boost::asio::ssl;

// The manager is declared last because it takes ioc, settings and stats, and so it is destroyed
// before them. The TLS context likewise outlives the streams that the tests create from it.
struct socket_fixture : ::testing::Test
{
    boost::asio::io_context ioc;
    asio_ssl::context ctx{asio_ssl::context::tls};
    aux::session_settings settings{settings_pack()};
    aux::counters stats;
    aux::utp_socket_manager utp{[](auto&&...) {}, {}, ioc, settings, stats};

    // One unopened, unconnected socket of each kind, in the order of the variant's alternatives.
    // Tests pick kinds by position: 3 is uTP, 5 is RTC, and 6 to 9 are the TLS kinds, with TLS
    // over uTP at 9. A new or moved alternative shifts those numbers.
    std::vector<polymorphic_socket> one_of_each()
    {
        std::vector<polymorphic_socket> all;
        all.emplace_back(tcp_socket(ioc));
        all.emplace_back(socks5_stream(ioc));
        all.emplace_back(aux::http_stream(ioc));
        all.emplace_back(aux::utp_stream(ioc));
        all.emplace_back(i2p_stream(ioc));
        all.emplace_back(aux::rtc_stream(ioc));
        all.emplace_back(aux::ssl_stream<tcp_socket>(ioc, ctx));
        all.emplace_back(aux::ssl_stream<socks5_stream>(ioc, ctx));
        all.emplace_back(aux::ssl_stream<aux::http_stream>(ioc, ctx));
        all.emplace_back(aux::ssl_stream<aux::utp_stream>(ioc, ctx));
        return all;
    }
};

TEST_F(socket_fixture, kinds_and_names)
{
    // The position in this table is also the expected socket_type_t value, so it has to follow the
    // order of one_of_each().
    char const* const names[] = {"TCP", "Socks5",  "HTTP",       "uTP",      "I2P",
                                 "RTC", "SSL/TCP", "SSL/Socks5", "SSL/HTTP", "SSL/uTP"};
    auto all = one_of_each();
    for (std::size_t i = 0; i < all.size(); ++i)
    {
        auto const& s = all[i];
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(std::size_t(aux::socket_type_idx(s)), i);
        EXPECT_STREQ(aux::socket_type_name(s), names[i]);
        EXPECT_EQ(aux::is_ssl(s), i >= 6);
        // The kinds that read at once are exactly those without TLS.
        EXPECT_EQ(s.reads_at_once(), i < 6);
        EXPECT_EQ(aux::is_utp(&s), i == 3 || i == 9);
        EXPECT_EQ(aux::is_i2p(&s), i == 4);
        EXPECT_EQ(aux::is_rtc(&s), i == 5);
    }
    // The pointer checks accept null and answer false.
    EXPECT_FALSE(aux::is_utp(nullptr));
    EXPECT_FALSE(aux::is_i2p(nullptr));
    EXPECT_FALSE(aux::is_rtc(nullptr));
}

// uTP, RTC and TLS over uTP have no system socket of their own to set options on, so the calls
// succeed without doing anything.
TEST_F(socket_fixture, options_are_ignored_by_utp_and_webrtc)
{
    auto all = one_of_each();
    for (std::size_t i : {3u, 5u, 9u})
    {
        SCOPED_TRACE(i);
        error_code ec;
        all[i].set_send_buffer_size(1000, ec);
        EXPECT_FALSE(ec);
        // A value no buffer can have shows that the getter leaves its argument untouched instead
        // of writing 0.
        int size = -7;
        all[i].get_receive_buffer_size(size, ec);
        EXPECT_EQ(size, -7);
        EXPECT_FALSE(ec);
    }
    // On a TCP layer that is not open, the system's bad descriptor.
    error_code ec;
    all[0].set_send_buffer_size(1000, ec);
    EXPECT_EQ(ec, boost::asio::error::bad_descriptor);
}

TEST_F(socket_fixture, no_delay_reaches_the_tcp_layer_under_tls_too)
{
    // Reads the option back from the TCP socket itself, so the test does not depend on the
    // wrapper's own word. This get_option overload throws on failure.
    auto const no_delay_of = [](tcp_socket const& t) {
        tcp::no_delay opt;
        t.get_option(opt);
        return opt.value();
    };
    polymorphic_socket plain{tcp_socket(ioc)};
    polymorphic_socket tls{aux::ssl_stream<tcp_socket>(ioc, ctx)};
    for (polymorphic_socket* s : {&plain, &tls})
    {
        error_code ec;
        // The option needs a descriptor, and a socket that was never opened would give
        // bad_descriptor.
        s->open(tcp::v4(), ec);
        ASSERT_FALSE(ec);
        s->set_no_delay(true, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    EXPECT_TRUE(no_delay_of(std::get<tcp_socket>(plain.stream())));
    EXPECT_TRUE(no_delay_of(std::get<aux::ssl_stream<tcp_socket>>(tls.stream()).next_layer()));

    // There is nothing to open here: uTP accepts the call and ignores it.
    polymorphic_socket utp{aux::utp_stream(ioc)};
    error_code ec;
    utp.set_no_delay(true, ec);
    EXPECT_FALSE(ec);
}

TEST_F(socket_fixture, tls_adds_a_record_to_what_is_available)
{
    polymorphic_socket s{aux::ssl_stream<tcp_socket>(ioc, ctx)};
    error_code ec;
    s.open(tcp::v4(), ec);
    ASSERT_FALSE(ec);
    // Nothing has arrived on the socket, so the whole result is the amount TLS adds: 0 + 17408.
    // TLS over uTP gives the same figure below, without being opened.
    EXPECT_EQ(s.available(ec), 17408u);
    EXPECT_FALSE(ec);

    polymorphic_socket u{aux::ssl_stream<aux::utp_stream>(ioc, ctx)};
    EXPECT_EQ(u.available(ec), 17408u);
}

TEST_F(socket_fixture, endpoints)
{
    error_code ec;
    polymorphic_socket proxy{socks5_stream(ioc)};
    auto const ep = proxy.remote_endpoint(ec);
    EXPECT_EQ(ec, boost::asio::error::not_connected);
    EXPECT_EQ(ep, tcp::endpoint(make_address("0.0.0.0"), 0));

    polymorphic_socket rtc{aux::rtc_stream(ioc)};
    // Without clearing, the error left by the proxy's call could satisfy the check below by
    // itself.
    ec.clear();
    EXPECT_EQ(rtc.local_endpoint(ec), tcp::endpoint(make_address("0.0.0.0"), 0));
    EXPECT_EQ(ec, boost::asio::error::not_connected);
    bool called = false;
    // The RTC stream calls the handler before async_connect returns. The context is never run in
    // this test, so called could not become true otherwise.
    rtc.async_connect(tcp::endpoint(), [&](error_code const& e) {
        EXPECT_FALSE(e);
        called = true;
    });
    EXPECT_TRUE(called);
}

TEST_F(socket_fixture, a_closed_tcp_socket_opens_for_the_endpoints_family)
{
    // Port 0 lets the system choose a free port. Nothing needs to accept, because the kernel
    // completes the connection from the listen queue.
    tcp::acceptor acceptor(ioc, {make_address("::1"), 0});
    polymorphic_socket s{tcp_socket(ioc)};
    std::optional<error_code> result;
    // The socket was never opened, so the connect itself has to open it, and for IPv6 as the
    // endpoint demands. An IPv4 socket could not reach ::1.
    s.async_connect(acceptor.local_endpoint(), [&](error_code const& e) { result = e; });
    ASSERT_TRUE(test::run_until(ioc, [&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    error_code ec;
    EXPECT_TRUE(s.local_endpoint(ec).address().is_v6());
}

// Moving the socket out keeps the variant's index but empties the TLS alternative inside. Calls
// that take an error code then report a bad descriptor, and those without one throw, including the
// asynchronous ones, whose handlers are not used for this error.
TEST_F(socket_fixture, a_moved_from_tls_alternative_is_a_bad_descriptor)
{
    polymorphic_socket a{aux::ssl_stream<aux::utp_stream>(ioc, ctx)};
    polymorphic_socket b(std::move(a));
    EXPECT_EQ(b.index(), 9u);
    EXPECT_EQ(a.index(), 9u);
    error_code ec;
    a.close(ec);
    EXPECT_EQ(ec, boost::system::errc::bad_file_descriptor);
    // Cleared so that the next check sees the error of its own call and not the one from close().
    ec.clear();
    a.local_endpoint(ec);
    EXPECT_EQ(ec, boost::system::errc::bad_file_descriptor);
    char buf[4];
    EXPECT_THROW(a.async_read_some(boost::asio::buffer(buf), [](error_code const&, std::size_t) {}),
                 boost::system::system_error);
    EXPECT_THROW(a.get_close_reason(), boost::system::system_error);
    EXPECT_THROW(a.set_close_reason(1), boost::system::system_error);
    EXPECT_THROW(a.async_connect(tcp::endpoint(), [](error_code const&) {}), boost::system::system_error);
}

// Every call that reports through an error code, on each TLS kind once it is moved from; the
// options of TLS over uTP, ignored while it has its stream, report it too.
TEST_F(socket_fixture, every_error_code_call_of_a_moved_from_tls_alternative_is_a_bad_descriptor)
{
    using call = void (*)(polymorphic_socket&, error_code&);
    struct row
    {
        char const* name;
        call run;
    };
    row const calls[] = {
        {"open", [](polymorphic_socket& s, error_code& ec) { s.open(tcp::v4(), ec); }},
        {"bind",
         [](polymorphic_socket& s, error_code& ec) {
             s.bind({make_address("127.0.0.1"), 0}, ec);
         }},
        {"close", [](polymorphic_socket& s, error_code& ec) { s.close(ec); }},
        {"non_blocking", [](polymorphic_socket& s, error_code& ec) { s.non_blocking(true, ec); }},
        {"set_send_buffer_size", [](polymorphic_socket& s, error_code& ec) { s.set_send_buffer_size(1000, ec); }},
        {"get_receive_buffer_size",
         [](polymorphic_socket& s, error_code& ec) {
             int size = 0;
             s.get_receive_buffer_size(size, ec);
         }},
        {"set_tos_option", [](polymorphic_socket& s, error_code& ec) { s.set_tos_option(0x20, ec); }},
        {"set_traffic_class_option", [](polymorphic_socket& s, error_code& ec) { s.set_traffic_class_option(0, ec); }},
        {"available", [](polymorphic_socket& s, error_code& ec) { EXPECT_EQ(s.available(ec), 0u); }},
        {"remote_endpoint", [](polymorphic_socket& s, error_code& ec) { s.remote_endpoint(ec); }},
    };
    for (std::size_t kind = 6; kind <= 9; ++kind)
    {
        // A fresh set for each kind, since the move below empties one element. The stream lives on
        // in taken while the emptied socket is called.
        auto all = one_of_each();
        polymorphic_socket taken(std::move(all[kind]));
        for (auto const& c : calls)
        {
            // The name still works on the emptied socket because it depends on the kind, which the
            // move leaves in place.
            SCOPED_TRACE(std::string(c.name) + " on " + aux::socket_type_name(all[kind]));
            error_code ec;
            c.run(all[kind], ec);
            EXPECT_EQ(ec, boost::system::errc::bad_file_descriptor);
        }
    }
}

// Each assignment changes the kind, so the old stream has to be replaced by another alternative:
// index 0 becomes 1 and then 9.
TEST_F(socket_fixture, move_assignment_replaces_the_stream)
{
    polymorphic_socket s{tcp_socket(ioc)};
    s = polymorphic_socket(socks5_stream(ioc));
    EXPECT_EQ(s.index(), 1u);
    s = polymorphic_socket(aux::ssl_stream<aux::utp_stream>(ioc, ctx));
    EXPECT_EQ(s.index(), 9u);
}

// The low two bits of the byte belong to ECN, so the expected result is value & 0xfc. For example,
// 0x1b9 loses its high bits to give 0xb9 and then its ECN bits to give 0xb8, while a value of 1
// leaves 0.
TEST_F(socket_fixture, the_traffic_class_is_the_low_byte_without_its_ecn_bits)
{
    struct
    {
        char const* local;
        int value;
        int byte;
    } const cases[] = {
        {"127.0.0.1", 1, 0x00},     {"127.0.0.1", 0xb8, 0xb8}, {"127.0.0.1", 0xff, 0xfc},
        {"127.0.0.1", 0x1b9, 0xb8}, {"::1", 1, 0x00},          {"::1", 0xbb, 0xb8},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(std::string(c.local) + " " + std::to_string(c.value));
        tcp_socket raw(ioc);
        auto const addr = make_address(c.local);
        raw.open(addr.is_v4() ? tcp::v4() : tcp::v6());
        // Binding gives the socket a local address of the row's family before it is wrapped.
        raw.bind({addr, 0});
        polymorphic_socket s(std::move(raw));
        error_code ec;
        aux::set_traffic_class(s, c.value, ec);
        EXPECT_FALSE(ec) << ec.message();
        auto& t = std::get<tcp_socket>(s.stream());
        // No byte reads as -1, so a value that was never fetched cannot pass for a result.
        int got = -1;
        // The kernel keeps this byte in a separate option for each family, IP_TOS for IPv4 and
        // IPV6_TCLASS for IPv6, and the check has to read the one that matches.
        if (addr.is_v4())
        {
            boost::asio::detail::socket_option::integer<IPPROTO_IP, IP_TOS> opt;
            t.get_option(opt);
            got = opt.value();
        }
        else
        {
            boost::asio::detail::socket_option::integer<IPPROTO_IPV6, IPV6_TCLASS> opt;
            t.get_option(opt);
            got = opt.value();
        }
        EXPECT_EQ(got, c.byte);
    }
}

TEST_F(socket_fixture, buffer_sizes_from_the_settings)
{
    polymorphic_socket s{tcp_socket(ioc)};
    error_code ec;
    s.open(tcp::v4(), ec);
    // The system's default differs between machines, so it is read first and compared, not written
    // down as a number.
    int before = 0;
    s.get_send_buffer_size(before, ec);
    // Both 0: the system's sizes stay.
    aux::set_socket_buffer_sizes(s, settings, ec);
    int after = 0;
    s.get_send_buffer_size(after, ec);
    EXPECT_EQ(after, before);

    settings_pack p;
    // The two sizes differ so that swapping send and receive would show. Linux reports double the
    // size it was asked for and Asio halves it again on reading, which lets the checks below
    // compare exact values.
    p.set_int(settings_pack::send_socket_buffer_size, 32768);
    p.set_int(settings_pack::recv_socket_buffer_size, 40000);
    aux::session_settings sized(p);
    aux::set_socket_buffer_sizes(s, sized, ec);
    EXPECT_FALSE(ec);
    s.get_send_buffer_size(after, ec);
    EXPECT_EQ(after, 32768);
    int receive = 0;
    s.get_receive_buffer_size(receive, ec);
    EXPECT_EQ(receive, 40000);
}

TEST_F(socket_fixture, hostname_setup_leaves_other_kinds_alone)
{
    polymorphic_socket s{socks5_stream(ioc)};
    // An error set beforehand shows that the call does not touch ec at all for a kind without TLS;
    // a call that merely succeeded might have cleared it.
    error_code ec = boost::asio::error::eof;
    aux::setup_ssl_hostname(s, "quillon.test", ec);
    EXPECT_EQ(ec, boost::asio::error::eof);

    polymorphic_socket t{aux::ssl_stream<tcp_socket>(ioc, ctx)};
    ec.clear();
    // With TLS over TCP the name is really set, and no connection or open socket is needed for
    // that.
    aux::setup_ssl_hostname(t, "quillon.test", ec);
    EXPECT_FALSE(ec);
}

TEST_F(socket_fixture, close_reasons_belong_to_utp)
{
    auto all = one_of_each();
    for (auto& s : all)
    {
        // Without a uTP socket nothing is stored, and nothing came from a peer.
        EXPECT_NO_THROW(s.set_close_reason(7));
        EXPECT_EQ(s.get_close_reason(), 0);
        EXPECT_EQ(s.get_utp_impl(), nullptr);
    }
    aux::utp_stream u(ioc);
    // The manager creates the socket for this stream, which is then moved into the variant. The
    // implementation has to come along, as the check for a non-null pointer below shows.
    u.assign_socket(utp.new_socket(&u));
    polymorphic_socket s{std::move(u)};
    EXPECT_NE(s.get_utp_impl(), nullptr);
    s.set_close_reason(7);
    // The setter stores the reason this side will give, and the getter returns the one the peer
    // gave. No peer has closed anything, so 7 does not come back.
    EXPECT_EQ(s.get_close_reason(), 0);
}

TEST_F(socket_fixture, accept_handshake_wants_tls)
{
    polymorphic_socket s{tcp_socket(ioc)};
    // The exception comes out of the call itself and not through the handler, because the variant
    // holds none of the TLS kinds.
    EXPECT_THROW(aux::async_accept_handshake(s, [](error_code const&) {}), std::bad_variant_access);
}

} // namespace
} // namespace quillon
