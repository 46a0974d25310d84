// The SOCKS5 UDP header, written and read.
#include "quillon/aux/socks5_relay_header.hpp"

#include <gtest/gtest.h>

#include "net/net_test_support.hpp"

namespace quillon {
namespace {

using aux::relayed_datagram;
using aux::unwrap_relay_datagram;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using test::hex_bytes;

// Stands for the sender of the datagrams. It is also the address reported when the header holds a
// name that is no literal.
udp::endpoint const relay{make_address("127.0.0.1"), 1080};

// Writes into a buffer of the maximum size and keeps the number of bytes the writer returns, so
// the comparisons cover the length too.
std::string written(udp::endpoint const& ep)
{
    char header[aux::max_relay_header_size];
    return {header, aux::write_relay_header(header, ep)};
}

std::string written(std::string_view host, int port)
{
    char header[aux::max_relay_header_size];
    return {header, aux::write_relay_header(header, host, port)};
}

TEST(socks5_relay_header, wrapping)
{
    EXPECT_EQ(written({make_address("192.0.2.1"), 6881}), hex_bytes("00 00 00 01 C0 00 02 01 1A E1"));
    EXPECT_EQ(written({make_address("2001:db8::1"), 443}),
              hex_bytes("00 00 00 04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB"));
    EXPECT_EQ(written("abc", 80), hex_bytes("00 00 00 03 03 61 62 63 00 50"));

    // A name of 300 bytes is cut to 248: 4 fixed bytes, 1 length byte, 248 of name and 2 of port
    // make 255.
    std::string const long_name = written(std::string(300, 'n'), 80);
    EXPECT_EQ(long_name.size(), 7u + 248u);
    // The length byte must give the cut length; 300 would not fit in it.
    EXPECT_EQ(long_name[4], char(248));
    EXPECT_LE(long_name.size(), 255u);
}

TEST(socks5_relay_header, unwrapping)
{
    // A header needs payload behind it: the bare 10-byte IPv4 and 22-byte IPv6 headers are
    // rejected, while 11 bytes with an empty name pass. "name past the end" announces 9 bytes with
    // 6 left. The fragment row has 1 in its third byte.
    struct
    {
        char const* what;
        std::string datagram;
        bool accepted;
        udp::endpoint from;
        std::string_view hostname;
        std::string_view payload;
    } const cases[] = {
        {"IPv4",
         hex_bytes("00 00 00 01 C0 00 02 01 1A E1") + "data",
         true,
         {make_address("192.0.2.1"), 6881},
         "",
         "data"},
        {"IPv6",
         hex_bytes("00 00 00 04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB") + "x",
         true,
         {make_address("2001:db8::1"), 443},
         "",
         "x"},
        {"IPv4 literal as a name",
         hex_bytes("00 00 00 03 08") + "10.0.0.1" + hex_bytes("00 50") + "d",
         true,
         {make_address("10.0.0.1"), 80},
         "",
         "d"},
        {"a host name", hex_bytes("00 00 00 03 03") + "abc" + hex_bytes("00 50") + "d", true, relay, "abc", "d"},
        {"an empty name", hex_bytes("00 00 00 03 00 00 50") + "data", true, relay, "", "data"},
        {"type 7 is read as a name", hex_bytes("00 00 00 07 03") + "abc" + hex_bytes("00 50") + "d", true, relay, "abc",
         "d"},
        {"10 bytes", hex_bytes("00 00 00 01 C0 00 02 01 1A E1"), false, {}, "", ""},
        {"fragment", hex_bytes("00 00 01 01 C0 00 02 01 1A E1") + "data", false, {}, "", ""},
        {"IPv6 of 22 bytes",
         hex_bytes("00 00 00 04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB"),
         false,
         {},
         "",
         ""},
        {"name past the end", hex_bytes("00 00 00 03 09") + "abcdef", false, {}, "", ""},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        relayed_datagram r;
        ASSERT_EQ(unwrap_relay_datagram(c.datagram, relay, r), c.accepted);
        // After a rejection the contents of r are not part of what is checked.
        if (!c.accepted) continue;
        EXPECT_EQ(r.from, c.from);
        EXPECT_EQ(r.hostname, c.hostname);
        EXPECT_EQ(std::string_view(r.payload.data(), r.payload.size()), c.payload);
    }
}

} // namespace
} // namespace quillon
