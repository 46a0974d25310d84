// Address classes (local, link-local, global, Teredo), literal detection, the address's bytes and hash.
#pragma once

#include "quillon/sha1_hash.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace quillon {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// Private, loopback, link-local, shared (100.64/10) and site-local ranges, and the link- and
// site-scope multicast groups.
bool is_local(address const& addr);
bool is_link_local(address const& addr);
// IPv6: 2000::/3 only. IPv4: anything but 0.0.0.0, multicast and the local ranges.
bool is_global(address const& addr);
bool is_teredo(address const& addr);

// True for an IPv4 or IPv6 literal (with an optional "%scope"); host names give false.
bool is_ip_address(std::string_view text);

// 0.0.0.0 becomes ::, every other address stays as it is.
address unspecified_to_v6(address const& addr);

// Same family and equal under the mask; a mask of the other family matches nothing. IPv6 addresses
// must also share their scope id.
bool in_same_subnet(address const& a, address const& b, address const& mask);
// The mask with the first prefix_length bits set, of the family (AF_INET or AF_INET6); 0.0.0.0 for
// any other family.
address build_netmask(int prefix_length, int family);
// AF_INET6 for an IPv6 address, AF_INET otherwise.
int address_family(address const& addr);

// SHA-1 of the 4 or 16 address bytes, to key senders by address.
sha1_hash hash_address(address const& addr);

// The address text alone: dotted quad, or the compressed IPv6 form.
std::string print_address(address const& addr);

// Writes the 4 or 16 address bytes in network order (no scope id) and advances out past them.
template <typename OutIt>
void write_address(address const& addr, OutIt& out)
{
    if (addr.is_v4())
    {
        auto const bytes = addr.to_v4().to_bytes();
        out = std::copy(bytes.begin(), bytes.end(), out);
    }
    else
    {
        auto const bytes = addr.to_v6().to_bytes();
        out = std::copy(bytes.begin(), bytes.end(), out);
    }
}

// The address_v4 or address_v6 held in network order at bytes (4 or 16 bytes read).
template <typename Address>
Address address_from_bytes(char const* bytes)
{
    typename Address::bytes_type b;
    std::memcpy(b.data(), bytes, b.size());
    return Address(b);
}

} // namespace quillon
