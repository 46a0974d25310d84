/*
 * Checks the helpers that work on Boost.Asio addresses parsed from text: range predicates, the
 * literal test, the unspecified conversion, printing, byte output, hashing, netmasks and subnet
 * comparison. The tests share no state, so each one can run alone. The scope id after '%' runs
 * through several of them: it is accepted in a literal, left out of the written bytes and of the
 * hash, yet it counts when two addresses are compared for the same subnet.
 */
#include "quillon/address.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <sstream>

#include <sys/socket.h>

using namespace quillon;
using boost::asio::ip::make_address;

TEST(address, classes)
{
    struct row
    {
        char const* text;
        bool local, link_local, global, teredo;
    };
    // clang-format off
    row const rows[] = {
        {"10.1.2.3",          true,  false, false, false},
        {"100.64.0.1",        true,  false, false, false},
        {"100.127.255.255",   true,  false, false, false},
        {"100.128.0.1",       false, false, true,  false},
        {"127.0.0.1",         true,  false, false, false},
        {"169.254.1.1",       true,  true,  false, false},
        {"172.31.255.255",    true,  false, false, false},
        {"172.32.0.1",        false, false, true,  false},
        {"192.168.1.1",       true,  false, false, false},
        {"8.8.8.8",           false, false, true,  false},
        {"0.0.0.0",           false, false, false, false},
        {"224.0.0.1",         false, false, false, false},
        {"239.255.255.255",   false, false, false, false},
        {"240.0.0.1",         false, false, true,  false},
        {"255.255.255.255",   false, false, true,  false},
        {"::1",               true,  false, false, false},
        {"::",                false, false, false, false},
        {"fe80::1",           true,  true,  false, false},
        {"febf::1",           true,  true,  false, false},
        {"fec0::1",           true,  false, false, false},
        {"fd00::1",           true,  false, false, false},
        {"fc00::1",           true,  false, false, false},
        {"fe00::1",           false, false, false, false},
        {"ff02::1",           true,  true,  false, false},
        {"ff12::1",           true,  true,  false, false},
        {"ff05::1",           true,  false, false, false},
        {"ff0e::1",           false, false, false, false},
        {"2001:db8::1",       false, false, true,  false},
        {"2001:0:4136:e378::", false, false, true, true},
        {"3fff::1",           false, false, true,  false},
        {"4000::1",           false, false, false, false},
        {"::ffff:8.8.8.8",    false, false, false, false},
        {"::ffff:10.0.0.1",   false, false, false, false},
    };
    // clang-format on
    for (auto const& r : rows)
    {
        // Throws on text that does not parse, so a mistyped row ends the test instead of being
        // skipped.
        auto const a = make_address(r.text);
        EXPECT_EQ(is_local(a), r.local) << r.text;
        EXPECT_EQ(is_link_local(a), r.link_local) << r.text;
        EXPECT_EQ(is_global(a), r.global) << r.text;
        EXPECT_EQ(is_teredo(a), r.teredo) << r.text;
    }
}

TEST(address, literals_are_told_from_names)
{
    for (char const* text : {"1.2.3.4", "::1", "fe80::1%1", "2001:db8::1"}) EXPECT_TRUE(is_ip_address(text)) << text;
    // A port, brackets or a three-part IPv4 form make the text something other than a bare
    // address.
    for (char const* text : {"", "localhost", "tracker.example.com", "1.2.3.4:80", "[::1]", "1.2.3"})
        EXPECT_FALSE(is_ip_address(text)) << text;
}

TEST(address, unspecified_v4_becomes_v6)
{
    EXPECT_EQ(unspecified_to_v6(make_address("0.0.0.0")), make_address("::"));
    // Only the IPv4 wildcard is converted; other addresses come back as they went in, family
    // included.
    EXPECT_EQ(unspecified_to_v6(make_address("1.2.3.4")), make_address("1.2.3.4"));
    EXPECT_EQ(unspecified_to_v6(make_address("::1")), make_address("::1"));
}

TEST(address, text_and_bytes)
{
    EXPECT_EQ(print_address(make_address("1.2.3.4")), "1.2.3.4");
    EXPECT_EQ(print_address(make_address("2001:0db8:0:0::1")), "2001:db8::1");

    // Room for exactly one IPv4 address (4 bytes) and one IPv6 address (16 bytes).
    std::array<unsigned char, 20> buf{};
    // write_address advances this pointer, so the second address starts at offset 4 where the
    // first ended.
    auto* out = buf.data();
    write_address(make_address("1.2.3.4"), out);
    // The scope 3 must not show up in the output; the last group 0x102 is written high byte first,
    // as 1, 2.
    write_address(make_address("fe80::102%3"), out);
    EXPECT_EQ(out, buf.data() + 20);
    std::array<unsigned char, 20> const expected = {1, 2, 3, 4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2};
    EXPECT_EQ(buf, expected);
}

TEST(address, hash_covers_the_address_bytes_only)
{
    // SHA-1 of the bytes 01 02 03 04, and of the 16 bytes of ::1.
    std::ostringstream text;
    text << hash_address(make_address("1.2.3.4"));
    EXPECT_EQ(text.str(), "12dada1fff4d4787ade3333147202c3b443e376f");
    EXPECT_EQ(hash_address(make_address("fe80::1%1")), hash_address(make_address("fe80::1%2")));
    // The mapped form is hashed over its 16 IPv6 bytes, the plain one over 4, so the digests
    // differ.
    EXPECT_NE(hash_address(make_address("::ffff:1.2.3.4")), hash_address(make_address("1.2.3.4")));
}

TEST(address, subnets_and_netmasks)
{
    using boost::asio::ip::make_address;
    EXPECT_EQ(build_netmask(24, AF_INET), make_address("255.255.255.0"));
    EXPECT_EQ(build_netmask(0, AF_INET), make_address("0.0.0.0"));
    // A prefix longer than the family's 32 bits is clamped to the full mask.
    EXPECT_EQ(build_netmask(33, AF_INET), make_address("255.255.255.255"));
    // 68 is four full 16-bit groups plus 4 bits, which gives f000 in the fifth group.
    EXPECT_EQ(build_netmask(68, AF_INET6), make_address("ffff:ffff:ffff:ffff:f000::"));
    EXPECT_EQ(build_netmask(0, AF_INET6), make_address("::"));
    EXPECT_EQ(build_netmask(20, AF_INET), make_address("255.255.240.0"));
    EXPECT_EQ(build_netmask(64, AF_INET6), make_address("ffff:ffff:ffff:ffff::"));
    // A family other than the two IP ones yields the IPv4 zero address, not an error.
    EXPECT_EQ(build_netmask(24, AF_UNIX), make_address("0.0.0.0"));
    EXPECT_EQ(address_family(make_address("10.0.0.1")), AF_INET);
    EXPECT_EQ(address_family(make_address("fe80::1%1")), AF_INET6);
    EXPECT_EQ(build_netmask(16, address_family(make_address("2001:db8::1"))), make_address("ffff::"));

    address const mask = make_address("255.255.255.0");
    EXPECT_TRUE(in_same_subnet(make_address("192.168.1.5"), make_address("192.168.1.77"), mask));
    EXPECT_FALSE(in_same_subnet(make_address("192.168.1.5"), make_address("192.168.2.5"), mask));
    // A zero mask leaves no bits to compare, so two unrelated IPv4 addresses match.
    EXPECT_TRUE(in_same_subnet(make_address("192.168.1.5"), make_address("8.8.8.8"), make_address("0.0.0.0")));
    // Addresses of different families never share a subnet, whatever the mask.
    EXPECT_FALSE(in_same_subnet(make_address("192.168.1.5"), make_address("::1"), mask));
    EXPECT_TRUE(in_same_subnet(make_address("2001:db8::1"), make_address("2001:db8::ff"), build_netmask(64, AF_INET6)));
    EXPECT_FALSE(in_same_subnet(make_address("2001:db8::1"), make_address("2001:db9::1"), build_netmask(64, AF_INET6)));
    // The same link-local address on two links is two hosts.
    EXPECT_FALSE(in_same_subnet(make_address("fe80::1%1"), make_address("fe80::2%2"), build_netmask(64, AF_INET6)));
    EXPECT_TRUE(in_same_subnet(make_address("fe80::1%2"), make_address("fe80::2%2"), build_netmask(64, AF_INET6)));
}
