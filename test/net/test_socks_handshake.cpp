// SOCKS5 and SOCKS4 handshakes byte for byte, without a socket.
#include "quillon/aux/socks_handshake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/net_test_support.hpp"
#include "quillon/socks_error.hpp"

namespace quillon {
namespace {

using aux::socks_handshake;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using test::hex_bytes;
namespace asio_error = boost::asio::error;

using test::test_net;

// Feeds whole proxy replies to the handshake and compares each byte it writes. The bars in the
// strings separate messages for the reader and add no bytes.
TEST(socks_handshake, socks5_connects_to_an_address)
{
    struct
    {
        char const* what;
        tcp::endpoint destination;
        char const* reply;
        char const* request;
        // Both replies together: 2 for the method and 10 for an IPv4 address, or 22 for IPv6. A
        // name of n bytes takes 4 + 1 + n + 2, so 3 bytes fit the 10 read at first, and 5 need 12,
        // hence 2 more and 14 in all.
        std::size_t reply_size;
    } const cases[] = {
        {"IPv4 destination, IPv4 bound address", test_net, "05 00 | 05 00 00 01 0A 00 00 01 00 50",
         "05 01 00 | 05 01 00 01 C0 00 02 01 1A E1", 12},
        {"IPv6 destination, IPv6 bound address",
         {make_address("2001:db8::1"), 443},
         "05 00 | 05 00 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 01 bb",
         "05 01 00 | 05 01 00 04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB",
         24},
        {"domain bound address of 3 bytes needs no second read", test_net, "05 00 | 05 00 00 03 03 61 62 63 00 50",
         "05 01 00 | 05 01 00 01 C0 00 02 01 1A E1", 12},
        {"domain bound address of 5 bytes reads 2 more", test_net, "05 00 | 05 00 00 03 05 61 62 63 64 65 00 50",
         "05 01 00 | 05 01 00 01 C0 00 02 01 1A E1", 14},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        socks_handshake h;
        // Trailing tunnel bytes stay unread.
        auto const r = test::drive(h, c.destination, hex_bytes(c.reply) + "tunnel");
        EXPECT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.written, hex_bytes(c.request));
        // Reading even one byte too many would swallow the start of the tunnelled data, as nothing
        // hands it back.
        EXPECT_EQ(r.consumed, c.reply_size);
        EXPECT_TRUE(h.buffer().empty());
    }
}

TEST(socks_handshake, socks5_by_host_name_and_with_credentials)
{
    socks_handshake h;
    // With a name the request uses type 3 and a length byte, 03 03 61 62 63, in place of the
    // address. The port still comes from the destination.
    h.set_dst_name("abc");
    // The destination's address does not matter once a name is set, even 0.0.0.0.
    auto r = test::drive(h, {make_address("0.0.0.0"), 80}, hex_bytes("05 00 05 00 00 01 00 00 00 00 00 00"));
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.written, hex_bytes("05 01 00 | 05 01 00 03 03 61 62 63 00 50"));

    socks_handshake auth;
    // Setting a user name makes the greeting offer two methods, 00 and 02, instead of one.
    auth.set_username("us", "pwd");
    r = test::drive(auth, test_net, hex_bytes("05 02 | 01 00 | 05 00 00 01 00 00 00 00 00 00"));
    EXPECT_FALSE(r.error);
    // The credentials message is version 1, then each field behind its length: 02 "us", 03 "pwd".
    // The connect request follows after the proxy accepts them.
    EXPECT_EQ(r.written, hex_bytes("05 02 00 02 | 01 02 75 73 03 70 77 64 | 05 01 00 01 C0 00 02 01 1A E1"));

    // An empty password still offers and sends the credentials.
    socks_handshake empty_password;
    empty_password.set_username("u", "");
    r = test::drive(empty_password, test_net, hex_bytes("05 02 | 01 00 | 05 00 00 01 00 00 00 00 00 00"));
    // The first 4 bytes are the greeting, the next 4 the credentials: version 1, length 1, "u",
    // and a password length of 0.
    EXPECT_EQ(r.written.substr(0, 8), hex_bytes("05 02 00 02 | 01 01 75 00"));
}

// Lengths travel in a single byte, so longer fields are cut when they are set, and the messages
// are built from the cut values.
TEST(socks_handshake, fields_are_cut_to_255_bytes)
{
    socks_handshake h;
    h.set_username(std::string(300, 'u'), std::string(300, 'p'));
    h.set_dst_name(std::string(300, 'n'));
    EXPECT_EQ(h.user_name().size(), 255u);
    EXPECT_EQ(h.password().size(), 255u);
    EXPECT_EQ(h.dst_name().size(), 255u);

    auto const r = test::drive(h, test_net, hex_bytes("05 02 01 00 05 00 00 01 00 00 00 00 00 00"));
    EXPECT_FALSE(r.error);
    // Skips the 4-byte greeting. The credentials take a version byte, a length byte and 255 bytes
    // of user, then a length byte and 255 of password: 513 in all.
    std::string const auth = r.written.substr(4, 3 + 255 + 255);
    EXPECT_EQ(auth[1], '\xff');
    // The password's length byte comes after the version, the user's length byte and the 255 bytes
    // of user name.
    EXPECT_EQ(auth[2 + 255], '\xff');
    std::string const request = r.written.substr(4 + auth.size());
    // 4 fixed bytes, the length byte and 2 of port surround the 255 bytes of name.
    EXPECT_EQ(request.size(), 7u + 255u);
    EXPECT_EQ(request[4], '\xff');
}

TEST(socks_handshake, socks4)
{
    socks_handshake h;
    h.set_version(4);
    // SOCKS4 has no greeting: one request and one 8-byte reply, where 00 5A means granted.
    auto r = test::drive(h, {make_address("10.0.0.1"), 80}, hex_bytes("00 5A 00 00 00 00 00 00"));
    EXPECT_FALSE(r.error);
    // Here the port, 00 50, precedes the address, and the user name ends with a zero byte, which
    // is sent even when the name is empty.
    EXPECT_EQ(r.written, hex_bytes("04 01 00 50 0A 00 00 01 00"));

    socks_handshake with_user;
    with_user.set_version(4);
    // SOCKS4 has no place for a password; the request below carries 75 00, the user name alone.
    with_user.set_username("u", "ignored");
    // SOCKS4 never sends a host name.
    with_user.set_dst_name("example.test");
    r = test::drive(with_user, {make_address("10.0.0.1"), 80}, hex_bytes("00 5A 00 00 00 00 00 00"));
    EXPECT_EQ(r.written, hex_bytes("04 01 00 50 0A 00 00 01 75 00"));
}

// Each row stops the handshake at one step and checks both the error and how much had been sent by
// then.
TEST(socks_handshake, refusals)
{
    struct
    {
        char const* what;
        int version;
        // Empty means that no credentials are set, not that an empty name is sent.
        char const* user;
        tcp::endpoint destination;
        // Holds just the bytes the handshake reads before it gives up. In "domain length below 3"
        // a 2-byte name makes a reply of 4 + 1 + 2 + 2 = 9 bytes, less than the 10 read at first,
        // so one byte beyond the reply would already be taken; such a length is refused.
        char const* reply;
        error_code expected;
        // Shows how far it got: 0 is refused before sending, 3 is the plain greeting, 12 is a
        // 4-byte greeting plus 8 of credentials for "u" and "pass", 13 is the greeting plus a
        // 10-byte request, and 9 is a SOCKS4 request without a user.
        std::size_t written;
    } const cases[] = {
        {"unknown version", 3, "", test_net, "", socks_errors::unsupported_version, 0},
        {"method reply of another version", 5, "", test_net, "04 00", socks_errors::unsupported_version, 3},
        {"no acceptable method", 5, "", test_net, "05 FF", socks_errors::unsupported_authentication_method, 3},
        {"credentials asked for, none set", 5, "", test_net, "05 02", socks_errors::username_required, 3},
        {"credentials reply version", 5, "u", test_net, "05 02 02 00", socks_errors::unsupported_authentication_version,
         12},
        {"credentials refused", 5, "u", test_net, "05 02 01 01", socks_errors::authentication_error, 12},
        {"0.0.0.0 without a name", 5, "", {make_address("0.0.0.0"), 80}, "05 00", asio_error::invalid_argument, 3},
        {"SOCKS4 to IPv6", 4, "", {make_address("::1"), 80}, "", asio_error::address_family_not_supported, 0},
        {"reply of version 4", 5, "", test_net, "05 00 04 00 00 01 00 00 00 00 00 00",
         socks_errors::unsupported_version, 13},
        {"reply code 1", 5, "", test_net, "05 00 05 01 00 01 00 00 00 00 00 00", socks_errors::general_failure, 13},
        {"reply code 2", 5, "", test_net, "05 00 05 02 00 01 00 00 00 00 00 00", asio_error::no_permission, 13},
        {"reply code 3", 5, "", test_net, "05 00 05 03 00 01 00 00 00 00 00 00", asio_error::network_unreachable, 13},
        {"reply code 4", 5, "", test_net, "05 00 05 04 00 01 00 00 00 00 00 00", asio_error::host_unreachable, 13},
        {"reply code 5", 5, "", test_net, "05 00 05 05 00 01 00 00 00 00 00 00", asio_error::connection_refused, 13},
        {"reply code 6", 5, "", test_net, "05 00 05 06 00 01 00 00 00 00 00 00", asio_error::timed_out, 13},
        {"reply code 7", 5, "", test_net, "05 00 05 07 00 01 00 00 00 00 00 00", socks_errors::command_not_supported,
         13},
        {"reply code 8", 5, "", test_net, "05 00 05 08 00 01 00 00 00 00 00 00",
         asio_error::address_family_not_supported, 13},
        {"reply code 9", 5, "", test_net, "05 00 05 09 00 01 00 00 00 00 00 00", socks_errors::general_failure, 13},
        {"domain length below 3", 5, "", test_net, "05 00 05 00 00 03 02 61 62 00 50 00", socks_errors::general_failure,
         13},
        {"unknown address type", 5, "", test_net, "05 00 05 00 00 07 00 00 00 00 00 00",
         asio_error::address_family_not_supported, 13},
        {"SOCKS4 reply byte 0",
         4,
         "",
         {make_address("10.0.0.1"), 80},
         "01 5A 00 00 00 00 00 00",
         socks_errors::general_failure,
         9},
        {"SOCKS4 91",
         4,
         "",
         {make_address("10.0.0.1"), 80},
         "00 5B 00 00 00 00 00 00",
         asio_error::connection_refused,
         9},
        {"SOCKS4 92", 4, "", {make_address("10.0.0.1"), 80}, "00 5C 00 00 00 00 00 00", socks_errors::no_identd, 9},
        {"SOCKS4 93", 4, "", {make_address("10.0.0.1"), 80}, "00 5D 00 00 00 00 00 00", socks_errors::identd_error, 9},
        {"SOCKS4 94",
         4,
         "",
         {make_address("10.0.0.1"), 80},
         "00 5E 00 00 00 00 00 00",
         socks_errors::general_failure,
         9},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        socks_handshake h;
        h.set_version(c.version);
        if (*c.user) h.set_username(c.user, "pass");
        auto const r = test::drive(h, c.destination, hex_bytes(c.reply));
        // The error must come from the bytes given, not from the input running out.
        EXPECT_FALSE(r.starved);
        EXPECT_EQ(r.error, c.expected) << r.error.message();
        EXPECT_EQ(r.written.size(), c.written);
        EXPECT_FALSE(r.close_after);
    }
}

// Goes through error_code, so the conversion from the enumeration and its category are covered
// along with the wording.
TEST(socks_handshake, error_messages)
{
    EXPECT_EQ(error_code(socks_errors::username_required).message(), "SOCKS username required");
    EXPECT_EQ(error_code(socks_errors::unsupported_authentication_method).message(),
              "SOCKS unsupported authentication method");
}

} // namespace
} // namespace quillon
