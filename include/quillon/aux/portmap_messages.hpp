// The NAT-PMP and PCP datagrams of the port-mapping client: requests written, replies read.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "quillon/address.hpp"
#include "quillon/error_code.hpp"
#include "quillon/portmap.hpp"

namespace quillon::aux {

constexpr int natpmp_version = 0;
constexpr int pcp_version = 2;
constexpr std::uint16_t portmap_gateway_port = 5351;

using pcp_nonce = std::array<char, 12>;

// The lease asked for: the setting, or an hour when it is below one second.
std::uint32_t portmap_lease(int lease_setting);

std::array<char, 2> natpmp_public_address_request();
std::array<char, 12> natpmp_map_request(portmap_protocol protocol, int local_port, int external_port,
                                        std::uint32_t lifetime);
// client is the socket's own address; suggested is what pcp_suggested_address chose.
std::array<char, 60> pcp_map_request(std::uint32_t lifetime, address const& client, pcp_nonce const& nonce,
                                     portmap_protocol protocol, int local_port, int external_port,
                                     address const& suggested);
// The mapping's known external address, else the client's own when it is not local, else unset
// (:: for an IPv6 client, ::ffff:0.0.0.0 for an IPv4 one).
address pcp_suggested_address(address const& mapped, address const& client);

enum class portmap_reply_kind : std::uint8_t
{
    // Fewer bytes than the reply needs, or a mapping reply of the wrong length.
    invalid_size,
    // The version byte is neither NAT-PMP's nor PCP's.
    unexpected_version,
    // Result 1: the gateway speaks another version.
    unsupported_version,
    public_address,
    mapping,
};

struct portmap_reply
{
    portmap_reply_kind kind = portmap_reply_kind::invalid_size;
    int version = 0;
    int result = 0;
    // For public_address: the gateway's external IPv4 address; for a PCP mapping, the external
    // address (IPv4-mapped ones as IPv4).
    address external_address;
    std::uint32_t lifetime = 0;
    pcp_nonce nonce{};
    portmap_protocol protocol = portmap_protocol::none;
    int internal_port = 0;
    int external_port = 0;
};

// Reads one datagram from the gateway; bytes beyond those a reply needs are not examined.
portmap_reply parse_portmap_reply(std::span<char const> datagram);

// A reply's result code in the "pcp error" category; NAT-PMP codes are moved onto PCP's.
error_code portmap_result_error(int version, int result);

} // namespace quillon::aux
