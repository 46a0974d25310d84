// Address classification by fixed ranges, and address text.
#include "quillon/address.hpp"

#include "quillon/hasher.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <sys/socket.h>

namespace quillon {

namespace {

// Classifies addresses as local, link-local, global or Teredo by comparing their leading bits with
// fixed tables, and offers helpers for subnets, netmasks, hashing and text. IPv4 ranges are
// compared as 32-bit numbers, IPv6 ranges by their first two bytes. is_global() builds on
// is_local() for IPv4 only. Subnet checks and netmasks work on byte arrays, so one template serves
// both families.
struct v4_network
{
    std::uint32_t prefix;
    int bits;

    bool contains(std::uint32_t ip) const { return (ip >> (32 - bits)) == (prefix >> (32 - bits)); }
};

constexpr v4_network link_local_v4{0xa9fe0000, 16}; // 169.254.0.0/16
constexpr v4_network multicast_v4{0xe0000000, 4};   // 224.0.0.0/4

constexpr std::array local_v4 = {
    v4_network{0x0a000000, 8},  // 10.0.0.0/8
    v4_network{0xac100000, 12}, // 172.16.0.0/12
    v4_network{0xc0a80000, 16}, // 192.168.0.0/16
    link_local_v4,
    v4_network{0x7f000000, 8},  // 127.0.0.0/8
    v4_network{0x64400000, 10}, // 100.64.0.0/10, shared address space
};

// A test on the first two bytes of an IPv6 address: (bytes & mask) == value.
struct v6_pattern
{
    std::array<unsigned char, 2> value;
    std::array<unsigned char, 2> mask;

    bool contains(address_v6::bytes_type const& b) const
    {
        // A value with a bit set outside its mask could never match.
        return (b[0] & mask[0]) == value[0] && (b[1] & mask[1]) == value[1];
    }
};

// Multicast scopes are the low four bits of byte 1, whatever the flag bits above them.
constexpr v6_pattern link_local_unicast_v6{{0xfe, 0x80}, {0xff, 0xc0}}; // fe80::/10
// ff12:: has 0x12 in byte 1; the mask 0x0f leaves 0x02, so it matches just as ff02:: does.
constexpr v6_pattern link_scope_multicast_v6{{0xff, 0x02}, {0xff, 0x0f}};

// The mask 0x80 on byte 1 accepts 0x80 to 0xff, which joins two /10 ranges in one pattern. fec0::
// is therefore local but not link-local.
constexpr std::array local_v6 = {
    v6_pattern{{0xfe, 0x80}, {0xff, 0x80}},                          // fe80::/10 and fec0::/10
    link_scope_multicast_v6, v6_pattern{{0xff, 0x05}, {0xff, 0x0f}}, // site-scope multicast
    v6_pattern{{0xfc, 0x00}, {0xfe, 0x00}},                          // fc00::/7
};

template <typename Range, std::size_t N, typename Value>
bool any_contains(std::array<Range, N> const& ranges, Value const& v)
{
    return std::any_of(ranges.begin(), ranges.end(), [&](Range const& r) { return r.contains(v); });
}

} // namespace

bool is_local(address const& addr)
{
    if (addr.is_v4()) return any_contains(local_v4, addr.to_v4().to_uint());
    auto const v6 = addr.to_v6();
    // The loopback ::1 starts with zero bytes, which a two-byte pattern cannot tell from other
    // addresses, so it is asked for separately.
    return v6.is_loopback() || any_contains(local_v6, v6.to_bytes());
}

bool is_link_local(address const& addr)
{
    if (addr.is_v4()) return link_local_v4.contains(addr.to_v4().to_uint());
    auto const b = addr.to_v6().to_bytes();
    return link_local_unicast_v6.contains(b) || link_scope_multicast_v6.contains(b);
}

bool is_global(address const& addr)
{
    // The top three bits must be 001, so the first byte runs from 0x20 to 0x3f, which is 2000::/3.
    if (addr.is_v6()) return (addr.to_v6().to_bytes()[0] & 0xe0) == 0x20;
    std::uint32_t const ip = addr.to_v4().to_uint();
    return ip != 0 && !multicast_v4.contains(ip) && !is_local(addr);
}

bool is_teredo(address const& addr)
{
    if (!addr.is_v6()) return false;
    auto const b = addr.to_v6().to_bytes();
    // The Teredo prefix is 2001:0::/32, so bytes 2 and 3 must be zero as well.
    return b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0;
}

bool is_ip_address(std::string_view const text)
{
    boost::system::error_code ec;
    // The overload with an error code reports bad text through ec and does not throw. Host names
    // fail, as nothing is resolved.
    boost::asio::ip::make_address(text, ec);
    return !ec;
}

address unspecified_to_v6(address const& addr)
{
    if (addr.is_v4() && addr.is_unspecified()) return address_v6::any();
    return addr;
}

namespace {

// Bits that are zero in the mask are ignored, so a mask of zeros makes any two addresses equal.
template <typename Bytes>
bool equal_under_mask(Bytes const& a, Bytes const& b, Bytes const& mask)
{
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] & mask[i]) != (b[i] & mask[i])) return false;
    return true;
}

template <typename Bytes>
Bytes prefix_mask(int prefix_length)
{
    Bytes mask{};
    // Out-of-range lengths are pulled in: -1 becomes 0, and 40 becomes 32 for IPv4.
    int bits = std::clamp(prefix_length, 0, int(mask.size()) * 8);
    for (auto& byte : mask)
    {
        int const n = std::min(bits, 8);
        // The cast keeps the low byte of the shifted value. A /20 takes n as 8, 8, 4 and 0, giving
        // 0xff, 0xff, 0xf0 and 0x00.
        byte = static_cast<unsigned char>(0xff00 >> n);
        bits -= n;
    }
    return mask;
}

} // namespace

bool in_same_subnet(address const& a, address const& b, address const& mask)
{
    // Mixed families return false here, before the conversions below, which need all three to be
    // of one family.
    if (a.is_v4() != b.is_v4() || a.is_v4() != mask.is_v4()) return false;
    if (a.is_v4()) return equal_under_mask(a.to_v4().to_bytes(), b.to_v4().to_bytes(), mask.to_v4().to_bytes());
    // fe80::1 on one link is another host than fe80::1 on the next.
    if (a.to_v6().scope_id() != b.to_v6().scope_id()) return false;
    return equal_under_mask(a.to_v6().to_bytes(), b.to_v6().to_bytes(), mask.to_v6().to_bytes());
}

address build_netmask(int prefix_length, int family)
{
    if (family == AF_INET6) return address_v6(prefix_mask<address_v6::bytes_type>(prefix_length));
    if (family == AF_INET) return address_v4(prefix_mask<address_v4::bytes_type>(prefix_length));
    // Any other family gives the default IPv4 address, 0.0.0.0.
    return address_v4();
}

int address_family(address const& addr) { return addr.is_v6() ? AF_INET6 : AF_INET; }

sha1_hash hash_address(address const& addr)
{
    std::array<char, 16> bytes;
    char* end = bytes.data();
    // The hash covers the bytes from the start of the buffer up to end, so this call has to
    // advance end. Sixteen bytes are enough for an IPv6 address.
    write_address(addr, end);
    return hasher(bytes.data(), static_cast<std::int32_t>(end - bytes.data())).final();
}

std::string print_address(address const& addr) { return addr.to_string(); }

} // namespace quillon
