// Interface and route records read from the kernel's route-socket dumps.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quillon/aux/enum_net.hpp"

namespace quillon::aux {

// One link of an RTM_GETLINK dump.
struct netlink_link
{
    int index = 0;
    std::string name;
    // IFF_* bits.
    std::uint32_t flags = 0;
    std::uint8_t operational_state = 0;
    int mtu = 0;
};

// Each dump is the messages of every datagram, one after the other. Malformed messages and those of
// other types or families are left out.
std::vector<netlink_link> links_from_dump(std::span<char const> dump);
// Addresses of links not in `links` are left out; the result follows the order of `links`.
std::vector<ip_interface> interfaces_from_dump(std::span<char const> dump, std::span<netlink_link const> links);
// Unicast routes through a link of `links`, in dump order.
std::vector<ip_route> routes_from_dump(std::span<char const> dump, std::span<netlink_link const> links);

} // namespace quillon::aux
