/*
 * Checks the three conversions of an endpoint: to text, from text and to compact bytes. Printing
 * and packing are compared with fixed strings. Parsing runs from a table in which each row gives
 * the expected error together with the expected endpoint, so a failed parse is checked for its
 * result too.
 */
#include "quillon/endpoint.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

using namespace quillon;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

TEST(endpoint, text_form)
{
    EXPECT_EQ(print_endpoint(tcp::endpoint(make_address("::1"), 6881)), "[::1]:6881");
    EXPECT_EQ(print_endpoint(tcp::endpoint(make_address("1.2.3.4"), 6881)), "1.2.3.4:6881");
    EXPECT_EQ(print_endpoint(udp::endpoint(make_address("2001:db8::1"), 0)), "[2001:db8::1]:0");
    EXPECT_EQ(print_endpoint(make_address("10.0.0.1"), 65535), "10.0.0.1:65535");
}

TEST(endpoint, parse)
{
    struct row
    {
        char const* text;
        error_code error;
        char const* address;
        unsigned short port;
    };
    error_code const ok;
    error_code const bad_port = errors::invalid_port;
    error_code const no_bracket = errors::expected_close_bracket_in_address;
    error_code const bad_address = boost::asio::error::invalid_argument;
    row const rows[] = {
        {"1.2.3.4:6881", ok, "1.2.3.4", 6881},
        {" \t1.2.3.4:6881 \r\n", ok, "1.2.3.4", 6881},
        {"[::1]:6881", ok, "::1", 6881},
        {"[fe80::1%1]:80", ok, "fe80::1%1", 80},
        {"1.2.3.4:6881abc", ok, "1.2.3.4", 6881},
        {"1.2.3.4:65535", ok, "1.2.3.4", 65535},
        {"1.2.3.4:1", ok, "1.2.3.4", 1},
        {"", bad_port, "0.0.0.0", 0},
        {"  ", bad_port, "0.0.0.0", 0},
        {"1.2.3.4:0", bad_port, "0.0.0.0", 0},
        {"1.2.3.4:65536", bad_port, "0.0.0.0", 0},
        {"1.2.3.4:-1", bad_port, "0.0.0.0", 0},
        {"1.2.3.4:99999999999", bad_port, "0.0.0.0", 0},
        {"1.2.3.4:", bad_port, "0.0.0.0", 0},
        {"1.2.3.4:x", bad_port, "0.0.0.0", 0},
        {"1.2.3.4", bad_port, "0.0.0.0", 0},
        {"[::1]", bad_port, "0.0.0.0", 0},
        {"[::1]6881", bad_port, "0.0.0.0", 0},
        {"[::1:6881", no_bracket, "0.0.0.0", 0},
        {"::1:6881", bad_address, "0.0.0.0", 0},
        {"[1.2.3.4]:6881", bad_address, "0.0.0.0", 0},
        {"host:6881", bad_address, "0.0.0.0", 0},
    };
    for (auto const& r : rows)
    {
        error_code ec = errors::timed_out; // a stale error is cleared on success
        auto const ep = parse_endpoint(r.text, ec);
        EXPECT_EQ(ec, r.error) << '"' << r.text << '"';
        EXPECT_EQ(ep, tcp::endpoint(make_address(r.address), r.port)) << '"' << r.text << '"';
    }
}

TEST(endpoint, compact_bytes)
{
    // The port follows the address with its high byte first: 0x1ae1 becomes 1a e1, giving 4 + 2
    // bytes.
    EXPECT_EQ(endpoint_to_bytes(tcp::endpoint(make_address("1.2.3.4"), 0x1ae1)),
              std::string("\x01\x02\x03\x04\x1a\xe1", 6));
    // The scope id %2 is dropped, leaving 16 + 2 bytes. The explicit length keeps the zero bytes
    // in the expected string.
    EXPECT_EQ(endpoint_to_bytes(udp::endpoint(make_address("fe80::ff%2"), 0xff01)),
              std::string("\xfe\x80\0\0\0\0\0\0\0\0\0\0\0\0\0\xff\xff\x01", 18));
}
