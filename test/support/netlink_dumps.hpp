// Link, address and route records as the kernel's route-socket dumps carry them, for tests and
// benchmarks of what reads those dumps.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "support/network_namespace.hpp"

// After the C library's <net/if.h>, which the lines above bring: the other order clashes.
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace quillon::test {

// Builds route-socket messages in memory as strings, without opening a socket. Each builder fills
// a fixed kernel struct, starts a netlink_request with it, appends attributes in call order and
// returns bytes(), which writes the total length into the header. Addresses arrive as text and
// pass through one shared helper that appends them in network byte order.
inline std::string link_message(int index, char const* name, unsigned flags, std::uint8_t operational_state,
                                int mtu = 1500)
{
    ifinfomsg body{};
    body.ifi_index = index;
    body.ifi_flags = flags;
    netlink_request m(RTM_NEWLINK, 0, body);
    m.attribute(IFLA_IFNAME, std::string(name));
    m.attribute_value(IFLA_OPERSTATE, operational_state);
    m.attribute_value(IFLA_MTU, std::uint32_t(mtu));
    return m.bytes();
}

inline void add_address_attribute(netlink_request& m, std::uint16_t type, char const* text)
{
    auto const a = boost::asio::ip::make_address(text);
    if (a.is_v4())
        m.attribute_value(type, a.to_v4().to_bytes());
    else
        m.attribute_value(type, a.to_v6().to_bytes());
}

inline std::string address_message(int index, char const* text, int prefix, std::uint32_t flags = 0,
                                   char const* local = nullptr)
{
    ifaddrmsg body{};
    // The family follows text alone; local is appended as given, so it has to be of the same
    // family.
    body.ifa_family = boost::asio::ip::make_address(text).is_v4() ? AF_INET : AF_INET6;
    body.ifa_prefixlen = std::uint8_t(prefix);
    body.ifa_index = std::uint32_t(index);
    netlink_request m(RTM_NEWADDR, 0, body);
    add_address_attribute(m, IFA_ADDRESS, text);
    if (local != nullptr) add_address_attribute(m, IFA_LOCAL, local);
    // The attribute holds all 32 bits of flags; the body's ifa_flags has only 8 and stays zero.
    m.attribute_value(IFA_FLAGS, flags);
    return m.bytes();
}

struct route_row
{
    // Null leaves RTA_DST out, which with prefix 0 describes a default route.
    char const* destination = nullptr;
    int prefix = 0;
    char const* gateway = nullptr;
    char const* source = nullptr;
    int index = 1;
    std::uint8_t type = RTN_UNICAST;
    // Sets the message's family, which is not derived from the addresses: a row with IPv6
    // addresses must set it.
    bool v6 = false;
};

inline std::string route_message(route_row const& r)
{
    rtmsg body{};
    body.rtm_family = r.v6 ? AF_INET6 : AF_INET;
    body.rtm_dst_len = std::uint8_t(r.prefix);
    body.rtm_type = r.type;
    netlink_request m(RTM_NEWROUTE, 0, body);
    if (r.destination != nullptr) add_address_attribute(m, RTA_DST, r.destination);
    if (r.gateway != nullptr) add_address_attribute(m, RTA_GATEWAY, r.gateway);
    if (r.source != nullptr) add_address_attribute(m, RTA_PREFSRC, r.source);
    // Index 0 gives a route without an output device.
    if (r.index != 0) m.attribute_value(RTA_OIF, std::uint32_t(r.index));
    return m.bytes();
}

} // namespace quillon::test
