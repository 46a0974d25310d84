// NAT-PMP and PCP datagrams, byte for byte.
#include "quillon/aux/portmap_messages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quillon/pcp_error.hpp"

namespace quillon::aux {
namespace {

using boost::asio::ip::make_address;

// Turns a request's fixed array into a string, so that tests can cut fields out with substr.
// Copying by iterators keeps the zero bytes.
template <std::size_t N>
std::string bytes_of(std::array<char, N> const& a)
{
    return std::string(a.begin(), a.end());
}

std::string hex_bytes(std::string const& s)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (char c : s)
    {
        // Without the cast a char such as c0 may be negative, and so would be the index. As an
        // unsigned byte it gives digits 12 and 0, "c0".
        out += digits[std::uint8_t(c) >> 4];
        out += digits[std::uint8_t(c) & 15];
    }
    return out;
}

// Readable text of exactly the nonce's twelve bytes; pcp_reply writes the same text, so a parsed
// reply can be compared with this.
pcp_nonce const nonce = {'n', 'o', 'n', 'c', 'e', '-', '1', '2', '3', '4', '5', '6'};

TEST(portmap_messages, requests)
{
    EXPECT_EQ(hex_bytes(bytes_of(natpmp_public_address_request())), "0000");
    // Version 0, opcode 1 for UDP and 2 for TCP, ports, lifetime.
    EXPECT_EQ(hex_bytes(bytes_of(natpmp_map_request(portmap_protocol::udp, 6881, 6882, 3600))), "00010000"
                                                                                                "1ae1"
                                                                                                "1ae2"
                                                                                                "00000e10");
    // Lifetime 0 goes out as 0, which asks for deletion. Replacing it with an hour is left to
    // portmap_lease.
    EXPECT_EQ(hex_bytes(bytes_of(natpmp_map_request(portmap_protocol::tcp, 6881, 6881, 0))), "00020000"
                                                                                             "1ae1"
                                                                                             "1ae1"
                                                                                             "00000000");

    std::string const map = bytes_of(pcp_map_request(7200, make_address("192.168.1.5"), nonce, portmap_protocol::tcp,
                                                     6881, 6882, make_address("0.0.0.0")));
    ASSERT_EQ(map.size(), 60u);
    // Version 2, opcode 1, two reserved bytes and the lifetime, 7200 being 1c20.
    EXPECT_EQ(hex_bytes(map.substr(0, 8)), "0201000000001c20");
    EXPECT_EQ(hex_bytes(map.substr(8, 16)), "00000000000000000000ffffc0a80105");
    EXPECT_EQ(map.substr(24, 12), "nonce-123456");
    EXPECT_EQ(hex_bytes(map.substr(36, 8)), "060000001ae11ae2");
    // Even the unspecified IPv4 address keeps its ffff prefix. Sixteen zero bytes would be the
    // IPv6 one.
    EXPECT_EQ(hex_bytes(map.substr(44, 16)), "00000000000000000000ffff00000000");
    std::string const udp6 = bytes_of(pcp_map_request(0, make_address("2001:db8::5"), nonce, portmap_protocol::udp, 1,
                                                      2, make_address("2001:db8::5")));
    EXPECT_EQ(std::uint8_t(udp6[36]), 17);
    EXPECT_EQ(hex_bytes(udp6.substr(8, 16)), "20010db8000000000000000000000005");
    // Client and suggested address were given as the same, so both fields must hold the same
    // bytes.
    EXPECT_EQ(udp6.substr(44, 16), udp6.substr(8, 16));
}

TEST(portmap_messages, suggested_external_address_and_lease)
{
    struct
    {
        char const* mapped;
        char const* client;
        char const* suggested;
    } const rows[] = {
        {"203.0.113.7", "192.168.1.5", "203.0.113.7"}, {"0.0.0.0", "198.51.100.5", "198.51.100.5"},
        {"0.0.0.0", "192.168.1.5", "0.0.0.0"},         {"::", "fd00::5", "::"},
        {"::", "2001:db8::5", "2001:db8::5"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(pcp_suggested_address(make_address(r.mapped), make_address(r.client)), make_address(r.suggested))
            << r.client;
    // A setting of zero or less means no choice was made and gives an hour.
    EXPECT_EQ(portmap_lease(0), 3600u);
    EXPECT_EQ(portmap_lease(-5), 3600u);
    EXPECT_EQ(portmap_lease(60), 60u);
}

// An eight-byte NAT-PMP header, with the result in two bytes, high byte first, and a gateway
// uptime of 1. The caller gives the opcode with the reply bit, 129 for UDP, and rest may be cut
// short or too long on purpose.
std::string natpmp_reply(int opcode, int result, std::string const& rest)
{
    std::string r{char(0), char(opcode), char(result >> 8), char(result & 0xff), 0, 0, 0, 1};
    return r + rest;
}

// The sixteen zeros stand where a request has the client's address and bring the nonce to byte 24.
// With a 16-byte address the reply is 60 bytes long. The lifetime must have at least four bytes,
// as they are read by index.
std::string pcp_reply(int result, std::string const& lifetime, std::string const& address)
{
    std::string r{char(2), char(0x81), 0, char(result), lifetime[0], lifetime[1], lifetime[2], lifetime[3]};
    r += std::string(16, '\0');
    r += "nonce-123456";
    r += std::string{char(6), 0, 0, 0, char(0x1a), char(0xe1), char(0x1a), char(0xe2)};
    return r + address;
}

TEST(portmap_messages, replies)
{
    std::string const mapped_v4 = std::string(10, '\0') + std::string("\xff\xff\xcb\x00\x71\x07", 6);
    std::string const seven_two_hundred("\x00\x00\x1c\x20", 4);
    struct
    {
        char const* name;
        std::string datagram;
        portmap_reply_kind kind;
    } const rows[] = {
        {"too short", std::string("\x00\x80\x00", 3), portmap_reply_kind::invalid_size},
        {"version 1", std::string("\x01\x80\x00\x00", 4), portmap_reply_kind::unexpected_version},
        {"NAT-PMP result 1", natpmp_reply(129, 1, ""), portmap_reply_kind::unsupported_version},
        {"PCP result 1", std::string("\x02\x81\x00\x01", 4), portmap_reply_kind::unsupported_version},
        {"public address", natpmp_reply(128, 0, std::string("\xcb\x00\x71\x07", 4)),
         portmap_reply_kind::public_address},
        {"public address cut", natpmp_reply(128, 0, std::string("\xcb\x00", 2)), portmap_reply_kind::invalid_size},
        {"NAT-PMP mapping of 15 bytes", natpmp_reply(130, 0, "1234567"), portmap_reply_kind::invalid_size},
        {"NAT-PMP mapping of 17 bytes", natpmp_reply(130, 0, "123456789"), portmap_reply_kind::invalid_size},
        {"PCP mapping of 61 bytes", pcp_reply(0, seven_two_hundred, mapped_v4 + "x"), portmap_reply_kind::invalid_size},
        {"PCP mapping", pcp_reply(0, seven_two_hundred, mapped_v4), portmap_reply_kind::mapping},
    };
    // The rows also fix the order of the checks: version and result 1 are judged before the length
    // that the opcode calls for, so a bare header is enough for them. A mapping must have its
    // exact length, 16 bytes in NAT-PMP, and one more is refused like one less.
    for (auto const& r : rows) EXPECT_EQ(parse_portmap_reply(r.datagram).kind, r.kind) << r.name;

    // The address is read although the result is 3, so kind alone does not mean success.
    EXPECT_EQ(parse_portmap_reply(natpmp_reply(128, 3, std::string("\xcb\x00\x71\x07", 4))).external_address,
              make_address("203.0.113.7"));

    // A failed reply has its fields filled in as well. The client needs nonce, protocol and port
    // to find the mapping that failed.
    portmap_reply const pcp = parse_portmap_reply(pcp_reply(8, seven_two_hundred, mapped_v4));
    EXPECT_EQ(pcp.result, 8);
    EXPECT_EQ(pcp.lifetime, 7200u);
    EXPECT_EQ(pcp.nonce, nonce);
    EXPECT_EQ(pcp.protocol, portmap_protocol::tcp);
    EXPECT_EQ(pcp.internal_port, 6881);
    EXPECT_EQ(pcp.external_port, 6882);
    // An IPv4-mapped external address reads as IPv4.
    EXPECT_EQ(pcp.external_address, make_address("203.0.113.7"));

    portmap_reply const udp =
        parse_portmap_reply(natpmp_reply(129, 0, std::string("\x1a\xe1\x1a\xe2\x00\x00\x0e\x10", 8)));
    EXPECT_EQ(udp.kind, portmap_reply_kind::mapping);
    EXPECT_EQ(udp.protocol, portmap_protocol::udp);
    EXPECT_EQ(udp.internal_port, 6881);
    EXPECT_EQ(udp.external_port, 6882);
    EXPECT_EQ(udp.lifetime, 3600u);
    EXPECT_EQ(parse_portmap_reply(natpmp_reply(130, 0, std::string(8, '\0'))).protocol, portmap_protocol::tcp);
}

TEST(portmap_messages, result_codes_read_in_the_pcp_category)
{
    // PCP codes pass unchanged, while NAT-PMP numbers some failures differently: its 3, 4 and 5
    // become 7, 8 and 4.
    struct
    {
        int version;
        int result;
        int code;
    } const rows[] = {
        {0, 1, 1}, {0, 2, 2}, {0, 3, 7}, {0, 4, 8}, {0, 5, 4}, {2, 3, 3}, {2, 5, 5}, {2, 13, 13},
    };
    for (auto const& r : rows)
    {
        error_code const ec = portmap_result_error(r.version, r.result);
        EXPECT_EQ(ec.value(), r.code) << r.version << " " << r.result;
        // Compared by address, since an error category is identified by its object and not by its
        // name.
        EXPECT_EQ(&ec.category(), &pcp_category());
    }
    EXPECT_EQ(portmap_result_error(0, 3).message(), "network failure");
    // One past the last listed code: the number is kept and the category's fallback text answers.
    EXPECT_EQ(portmap_result_error(2, 14).message(), "Unknown error");
}

} // namespace
} // namespace quillon::aux
