// The machine's network interfaces and routes, and the tests on them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "quillon/address.hpp"
#include "quillon/error_code.hpp"

namespace quillon::aux {

namespace if_flags {
constexpr std::uint32_t up = 1;
constexpr std::uint32_t loopback = 4;
constexpr std::uint32_t point_to_point = 8;
constexpr std::uint32_t multicast = 1024;
} // namespace if_flags

// The link's operational state.
enum class if_state : std::uint8_t
{
    up,
    dormant,
    lower_layer_down,
    down,
    not_present,
    testing,
    unknown,
};

// One address of one interface.
struct ip_interface
{
    address interface_address;
    address netmask;
    // At most 63 characters; Linux has no other name, so friendly_name is the same and description
    // empty.
    std::string name;
    std::string friendly_name;
    std::string description;
    // Not tentative, deprecated or failed in duplicate-address detection.
    bool preferred = false;
    std::uint32_t flags = 0;
    if_state state = if_state::unknown;
};

struct ip_route
{
    address destination;
    address netmask;
    // Unspecified for an on-link route; a link-local next hop is scoped to the route's interface.
    address gateway;
    address preferred_source;
    std::string name;
    int mtu = 0;
};

// One record per IPv4 or IPv6 address, in the kernel's link order; empty with ec set on failure.
std::vector<ip_interface> list_interfaces(boost::asio::io_context& ioc, error_code& ec);
// The unicast routes of both families; empty with ec set on failure.
std::vector<ip_route> list_routes(boost::asio::io_context& ioc, error_code& ec);

// The gateway of the interface's default route: the first route without a destination, of the
// interface's family and device, with a gateway and a preferred source that is unset or the
// interface's own address. None for a local IPv6 interface.
std::optional<address> get_default_route(ip_interface const& iface, std::span<ip_route const> routes);

// Some route leads to a default or global destination.
bool has_any_internet_route(std::span<ip_route const> routes);
// The same, restricted to one device and one family (AF_INET or AF_INET6).
bool has_internet_route(std::string_view device, int family, std::span<ip_route const> routes);

} // namespace quillon::aux
