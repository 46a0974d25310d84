// The machine's network interfaces and routes.
#pragma once

#include <cstdint>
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
} // namespace if_flags

enum class if_state : std::uint8_t
{
    up,
    dormant,
    lowerlayerdown,
    down,
    notpresent,
    testing,
    unknown,
};

struct ip_interface
{
    address interface_address;
    address netmask;
    // At most 63 characters.
    std::string name;
    std::string friendly_name;
    std::string description;
    bool preferred = false;
    std::uint32_t flags = 0;
    if_state state = if_state::unknown;
};

struct ip_route
{
    address destination;
    address gateway;
    std::string name;
};

// One entry per address of every interface that has one (getifaddrs); all are preferred.
std::vector<ip_interface> list_interfaces(boost::asio::io_context& ioc, error_code& ec);
// No route table is read yet: the list is empty.
std::vector<ip_route> list_routes(boost::asio::io_context& ioc, error_code& ec);

// Some route leads to a default or global destination.
bool has_any_internet_route(std::span<ip_route const> routes);
// The same, restricted to one device and one family (AF_INET or AF_INET6).
bool has_internet_route(std::string_view device, int family, std::span<ip_route const> routes);

} // namespace quillon::aux
