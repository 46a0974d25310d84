/*
 * Checks the text form of a host and port: a host containing a colon is put in brackets unless it
 * has them, and a port that is zero, negative or equal to the given default is dropped.
 */
#include "quillon/aux/host_port.hpp"

#include <gtest/gtest.h>

using namespace quillon::aux;

TEST(host_port, ipv6_literals_get_brackets_once)
{
    EXPECT_EQ(print_host_port("2001:db8::1", 80), "[2001:db8::1]:80");
    EXPECT_EQ(print_host_port("[::1]", 80), "[::1]:80");
    EXPECT_EQ(print_host_port("example.com", 8080), "example.com:8080");
    EXPECT_EQ(print_host_port("1.2.3.4", 1), "1.2.3.4:1");
    // Port 0 leaves the host as it is, even an IPv6 literal.
    EXPECT_EQ(print_host_port("2001:db8::1", std::uint16_t(0)), "2001:db8::1");
    EXPECT_EQ(print_host_port("", 80), ":80");
}

TEST(host_port, default_port_is_left_out)
{
    EXPECT_EQ(print_host_port("2001:db8::1", 80, 80), "[2001:db8::1]");
    EXPECT_EQ(print_host_port("example.com", 80, 80), "example.com");
    EXPECT_EQ(print_host_port("example.com", 0, 80), "example.com");
    EXPECT_EQ(print_host_port("example.com", -5, 80), "example.com");
    EXPECT_EQ(print_host_port("example.com", 443, 80), "example.com:443");
    EXPECT_EQ(print_host_port("[::1]", 443, 80), "[::1]:443");
}

// append_port brackets a bare IPv6 literal even when the port is dropped, where the two-argument
// print_host_port leaves it bare. A lone [ holds no colon and gets no brackets added.
TEST(host_port, append_port)
{
    EXPECT_EQ(append_port("::1", 0), "[::1]");
    EXPECT_EQ(append_port("[::1]", 0), "[::1]");
    EXPECT_EQ(append_port("[::1]", 6881), "[::1]:6881");
    EXPECT_EQ(append_port("host", -1), "host");
    EXPECT_EQ(append_port("", 0), "");
    EXPECT_EQ(append_port("[", 1), "[:1");
}
