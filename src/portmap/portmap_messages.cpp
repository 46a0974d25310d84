// NAT-PMP (version 0) and PCP (version 2) requests and replies, big-endian on the wire.
#include "quillon/aux/portmap_messages.hpp"

#include <algorithm>
#include <cstring>

#include "quillon/pcp_error.hpp"

namespace quillon::aux {

namespace {

constexpr int natpmp_public_address_opcode = 128;
constexpr int natpmp_udp_reply_opcode = 129;
constexpr int pcp_map_opcode = 1;
// Both protocols give this result the same number, so parse_portmap_reply can test for it before
// it branches on the version.
constexpr int result_unsupported_version = 1;
constexpr std::uint32_t default_lease = 3600;

// High byte first; bits above the low 16 are dropped. Port 6881 is 0x1ae1 and goes out as 1a e1.
void put16(char* p, int v)
{
    p[0] = char((v >> 8) & 0xff);
    p[1] = char(v & 0xff);
}

void put32(char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = char((v >> (24 - 8 * i)) & 0xff);
}

// The casts to uint8_t come before widening: where char is signed, a byte such as 0xe1 would
// otherwise turn into a negative number and spoil the high bits.
int get16(char const* p) { return (int(std::uint8_t(p[0])) << 8) | std::uint8_t(p[1]); }

std::uint32_t get32(char const* p)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | std::uint8_t(p[i]);
    return v;
}

// 16 bytes; IPv4 as ::ffff:a.b.c.d.
void put_pcp_address(char* p, address const& a)
{
    address_v6 const v6 =
        a.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
    auto const bytes = v6.to_bytes();
    std::memcpy(p, bytes.data(), bytes.size());
}

address get_pcp_address(char const* p)
{
    address_v6 const v6 = address_from_bytes<address_v6>(p);
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    return v6;
}

} // namespace

std::uint32_t portmap_lease(int lease_setting)
{
    return lease_setting < 1 ? default_lease : std::uint32_t(lease_setting);
}

std::array<char, 2> natpmp_public_address_request() { return {char(natpmp_version), 0}; }

std::array<char, 12> natpmp_map_request(portmap_protocol protocol, int local_port, int external_port,
                                        std::uint32_t lifetime)
{
    std::array<char, 12> r{};
    r[0] = char(natpmp_version);
    // The request opcode is 1 for UDP and 2 for TCP; the reply's is 128 higher, hence 129 for UDP.
    r[1] = protocol == portmap_protocol::udp ? 1 : 2;
    put16(&r[4], local_port);
    put16(&r[6], external_port);
    put32(&r[8], lifetime);
    return r;
}

// A 24-byte common header, then the 36-byte map payload: nonce, protocol, ports and suggested
// address. Bytes not written here are reserved and stay zero from the initializer.
std::array<char, 60> pcp_map_request(std::uint32_t lifetime, address const& client, pcp_nonce const& nonce,
                                     portmap_protocol protocol, int local_port, int external_port,
                                     address const& suggested)
{
    std::array<char, 60> r{};
    r[0] = char(pcp_version);
    r[1] = char(pcp_map_opcode);
    put32(&r[4], lifetime);
    put_pcp_address(&r[8], client);
    std::copy(nonce.begin(), nonce.end(), r.begin() + 24);
    r[36] = protocol == portmap_protocol::tcp ? 6 : protocol == portmap_protocol::udp ? 17 : 0;
    put16(&r[40], local_port);
    put16(&r[42], external_port);
    put_pcp_address(&r[44], suggested);
    return r;
}

// Prefers the address already mapped, so that a renewal asks for the same one; then the client's
// own if it is not local; else the unspecified address of the client's family, which states no
// preference.
address pcp_suggested_address(address const& mapped, address const& client)
{
    if (!mapped.is_unspecified()) return mapped;
    if (!is_local(client)) return client;
    if (client.is_v6()) return address_v6();
    return address_v4();
}

portmap_reply parse_portmap_reply(std::span<char const> d)
{
    portmap_reply r;
    if (d.size() < 4) return r;
    char const* p = d.data();
    r.version = std::uint8_t(p[0]);
    // The version comes first because the place and width of the result code depend on it: 16 bits
    // from byte 2 in NAT-PMP, byte 3 alone in PCP.
    if (r.version != natpmp_version && r.version != pcp_version)
    {
        r.kind = portmap_reply_kind::unexpected_version;
        return r;
    }
    r.result = r.version == natpmp_version ? get16(p + 2) : std::uint8_t(p[3]);
    // Tested before the length checks below, so a refusal of the version is recognized even in a
    // four-byte reply.
    if (r.result == result_unsupported_version)
    {
        r.kind = portmap_reply_kind::unsupported_version;
        return r;
    }
    // PCP sets the top bit of the opcode in a response.
    int const opcode = r.version == pcp_version ? std::uint8_t(p[1]) & 0x7f : std::uint8_t(p[1]);
    if (r.version == natpmp_version)
    {
        if (d.size() < 12) return r;
        if (opcode == natpmp_public_address_opcode)
        {
            r.kind = portmap_reply_kind::public_address;
            r.external_address = address_from_bytes<address_v4>(p + 8);
            return r;
        }
        if (d.size() != 16) return r;
        r.protocol = opcode == natpmp_udp_reply_opcode ? portmap_protocol::udp : portmap_protocol::tcp;
        r.internal_port = get16(p + 8);
        r.external_port = get16(p + 10);
        r.lifetime = get32(p + 12);
    }
    else
    {
        if (d.size() != 60) return r;
        r.lifetime = get32(p + 4);
        std::copy(p + 24, p + 36, r.nonce.begin());
        r.protocol = std::uint8_t(p[36]) == 6 ? portmap_protocol::tcp : portmap_protocol::udp;
        r.internal_port = get16(p + 40);
        r.external_port = get16(p + 42);
        r.external_address = get_pcp_address(p + 44);
    }
    // Set last, so a reply of the wrong length has returned above with kind still at its default.
    // A mapping reply with a nonzero result also gets here, so callers must look at result too.
    r.kind = portmap_reply_kind::mapping;
    return r;
}

// Codes 0 to 2 mean the same in both protocols and pass through unchanged, so result 0 gives an
// error code that tests false.
error_code portmap_result_error(int version, int result)
{
    if (version == natpmp_version)
    {
        // NAT-PMP's network failure, out of resources and unsupported opcode, as PCP numbers them.
        if (result == 3)
            result = 7;
        else if (result == 4)
            result = 8;
        else if (result == 5)
            result = 4;
    }
    return error_code(result, pcp_category());
}

} // namespace quillon::aux
