// The SOCKS5 UDP ASSOCIATE exchange byte for byte, without a socket.
#include "quillon/aux/socks5_associate_handshake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/net_test_support.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/socks_error.hpp"

namespace quillon {
namespace {

using aux::handshake_step;
using aux::socks5_associate_handshake;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using test::hex_bytes;

// Runs the socks5_associate_handshake state machine against scripted proxy replies, from the
// greeting through an optional login to the relay address. drive_associate starts the machine and
// serves its steps: it collects what is to be written, fills the reads from the script, and stops
// when the machine is done or the script runs dry. The tests then compare the bytes written, the
// error and what the handshake object itself reports, such as the relay endpoint or whether a
// refusal is final. That is why the object belongs to the test and not to the driver.
struct run_result
{
    error_code error;
    std::string written;
    // Set when a read asks for more than the script has left; error is then empty although the
    // handshake has not succeeded.
    bool starved = false;
};

run_result drive_associate(socks5_associate_handshake& h, aux::proxy_settings const& s,
                           std::optional<tcp::endpoint> announce, std::string const& replies)
{
    run_result r;
    std::size_t consumed = 0;
    auto step = h.start(s, announce);
    while (step.what != handshake_step::action::done)
    {
        if (step.what == handshake_step::action::write)
        {
            r.written.append(step.bytes.data(), step.bytes.size());
            step = h.on_written();
            continue;
        }
        // consumed grows only after this check, so it never passes replies.size() and the unsigned
        // subtraction cannot wrap.
        if (replies.size() - consumed < step.bytes.size())
        {
            r.starved = true;
            return r;
        }
        std::copy_n(replies.data() + consumed, step.bytes.size(), step.bytes.data());
        consumed += step.bytes.size();
        step = h.on_read();
    }
    r.error = step.error;
    return r;
}

aux::proxy_settings settings(int type, std::string user = "", std::string password = "")
{
    aux::proxy_settings s;
    s.type = std::uint8_t(type);
    s.username = std::move(user);
    s.password = std::move(password);
    return s;
}

// The request sent when no endpoint is announced: command 3, address type 1 for IPv4, then zeros
// for address and port.
std::string const associate_any = hex_bytes("05 03 00 01 00 00 00 00 00 00");
boost::asio::ip::address const proxy = make_address("127.0.0.1");

TEST(socks5_associate_handshake, relays)
{
    // The port bytes 1f 90 are 31 * 256 + 144 = 8080. In the domain reply, 04 is the length of
    // "rely"; the name does not reach the result, and the proxy's own address takes its place, as
    // it does for 0.0.0.0.
    struct
    {
        char const* what;
        std::string reply;
        udp::endpoint relay;
    } const cases[] = {
        {"IPv4", hex_bytes("05 00 00 01 c0 a8 01 02 1f 90"), {make_address("192.168.1.2"), 8080}},
        {"0.0.0.0 is the proxy itself", hex_bytes("05 00 00 01 00 00 00 00 1f 90"), {proxy, 8080}},
        {"a domain is the proxy itself", hex_bytes("05 00 00 03 04") + "rely" + hex_bytes("1f 90"), {proxy, 8080}},
        {"IPv6",
         hex_bytes("05 00 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 02 1f 90"),
         {make_address("2001:db8::2"), 8080}},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        socks5_associate_handshake h;
        auto const r = drive_associate(h, settings(settings_pack::socks5), std::nullopt, hex_bytes("05 00") + c.reply);
        EXPECT_FALSE(r.starved);
        EXPECT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.written, hex_bytes("05 01 00") + associate_any);
        EXPECT_EQ(h.relay_endpoint(proxy), c.relay);
    }
}

TEST(socks5_associate_handshake, greetings_and_login)
{
    std::string const ok = hex_bytes("05 00 00 01 7f 00 00 01 1f 90");
    // Login is offered, as method 02 beside 00, for socks5_pw with a user name. A proxy that picks
    // 02 without the offer is still sent the name and password: 01, then length 2 and "us", then
    // length 3 and "pwd".
    struct
    {
        char const* what;
        aux::proxy_settings s;
        std::string replies;
        std::string written;
    } const cases[] = {
        {"socks5 with a user name offers no login", settings(settings_pack::socks5, "us", "pwd"),
         hex_bytes("05 00") + ok, hex_bytes("05 01 00") + associate_any},
        {"socks5_pw without a user name offers no login", settings(settings_pack::socks5_pw), hex_bytes("05 00") + ok,
         hex_bytes("05 01 00") + associate_any},
        {"socks5_pw logs in", settings(settings_pack::socks5_pw, "us", "pwd"), hex_bytes("05 02 01 00") + ok,
         hex_bytes("05 02 00 02 | 01 02 75 73 03 70 77 64") + associate_any},
        {"a proxy picking login anyway gets it", settings(settings_pack::socks5, "us", "pwd"),
         hex_bytes("05 02 01 00") + ok, hex_bytes("05 01 00 | 01 02 75 73 03 70 77 64") + associate_any},
        {"a later version is accepted", settings(settings_pack::socks5), hex_bytes("06 00") + ok,
         hex_bytes("05 01 00") + associate_any},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        socks5_associate_handshake h;
        auto const r = drive_associate(h, c.s, std::nullopt, c.replies);
        EXPECT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.written, c.written);
    }
}

TEST(socks5_associate_handshake, announces_the_local_endpoint)
{
    std::string const ok = hex_bytes("05 00 05 00 00 01 7f 00 00 01 1f 90");
    socks5_associate_handshake h;
    auto r = drive_associate(h, settings(settings_pack::socks5), tcp::endpoint(make_address("127.0.0.1"), 6881), ok);
    // substr(3) drops the greeting 05 01 00. Port 6881 is 0x1ae1 and goes out high byte first.
    EXPECT_EQ(r.written.substr(3), hex_bytes("05 03 00 01 7F 00 00 01 1A E1"));
    // The same object is started a second time, so start must not build on what the first run left
    // behind.
    r = drive_associate(h, settings(settings_pack::socks5), tcp::endpoint(make_address("::1"), 6881), ok);
    EXPECT_EQ(r.written.substr(3), hex_bytes("05 03 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 1A E1"));
}

TEST(socks5_associate_handshake, refusals)
{
    struct
    {
        char const* what;
        aux::proxy_settings s;
        std::string replies;
        error_code error;
        // Refusals while the method is being settled are final, including a login wanted with no
        // user name to give; those from the login itself or from the associate request are not.
        bool final;
    } const cases[] = {
        {"old version", settings(settings_pack::socks5), hex_bytes("04 00"), socks_errors::unsupported_version, true},
        {"no acceptable method", settings(settings_pack::socks5), hex_bytes("05 FF"),
         socks_errors::unsupported_authentication_method, true},
        {"login wanted, no user", settings(settings_pack::socks5_pw), hex_bytes("05 02"),
         socks_errors::username_required, true},
        {"login refused", settings(settings_pack::socks5_pw, "u", "p"), hex_bytes("05 02 01 01"),
         socks_errors::authentication_error, false},
        {"login reply version", settings(settings_pack::socks5_pw, "u", "p"), hex_bytes("05 02 02 00"),
         socks_errors::unsupported_authentication_version, false},
        {"reply version", settings(settings_pack::socks5), hex_bytes("05 00 04 00 00 01 00"),
         socks_errors::unsupported_version, false},
        {"reply code", settings(settings_pack::socks5), hex_bytes("05 00 05 07 00 01 00"),
         socks_errors::command_not_supported, false},
        {"unknown address type", settings(settings_pack::socks5), hex_bytes("05 00 05 00 00 09 00"),
         boost::asio::error::address_family_not_supported, false},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        socks5_associate_handshake h;
        auto const r = drive_associate(h, c.s, std::nullopt, c.replies);
        // The replies to the associate request stop after five bytes, so this also shows that a
        // bad version, code or address type is reported before the rest of the address is asked
        // for.
        EXPECT_FALSE(r.starved);
        EXPECT_EQ(r.error, c.error) << r.error.message();
        EXPECT_EQ(h.refusal_is_final(), c.final);
        EXPECT_EQ(h.operation(), operation_t::handshake);
    }
}

TEST(socks5_associate_handshake, a_255_byte_login)
{
    socks5_associate_handshake h;
    auto const r = drive_associate(h, settings(settings_pack::socks5_pw, std::string(255, 'u'), std::string(255, 'p')),
                                   std::nullopt, hex_bytes("05 02 01 00 05 00 00 01 7f 00 00 01 1f 90"));
    EXPECT_FALSE(r.error);
    // 255 is the most that a one-byte length can state. The login takes 1 + 1 + 255 + 1 + 255 =
    // 513 bytes, after a greeting of 4 and before a request of 10.
    EXPECT_EQ(r.written.size(), 4u + 513u + 10u);
}

} // namespace
} // namespace quillon
