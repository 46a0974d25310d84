// Interfaces through getifaddrs, and the tests on route lists.
#include "quillon/aux/enum_net.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quillon::aux {

namespace {

constexpr std::size_t max_interface_name = 63;

address sockaddr_to_address(sockaddr const* sa)
{
    if (sa == nullptr) return {};
    if (sa->sa_family == AF_INET)
    {
        auto const* in = reinterpret_cast<sockaddr_in const*>(sa);
        return address_from_bytes<address_v4>(reinterpret_cast<char const*>(&in->sin_addr));
    }
    auto const* in6 = reinterpret_cast<sockaddr_in6 const*>(sa);
    address_v6 a = address_from_bytes<address_v6>(reinterpret_cast<char const*>(&in6->sin6_addr));
    a.scope_id(in6->sin6_scope_id);
    return a;
}

if_state state_of(unsigned int flags)
{
    if (!(flags & IFF_UP)) return if_state::down;
    return (flags & IFF_RUNNING) ? if_state::up : if_state::lowerlayerdown;
}

bool is_internet_destination(address const& a) { return a.is_unspecified() || is_global(a); }

} // namespace

std::vector<ip_interface> list_interfaces(boost::asio::io_context&, error_code& ec)
{
    std::vector<ip_interface> ret;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
    {
        ec.assign(errno, boost::system::system_category());
        return ret;
    }
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> const guard(list, &freeifaddrs);
    for (ifaddrs const* i = list; i != nullptr; i = i->ifa_next)
    {
        if (i->ifa_addr == nullptr) continue;
        int const family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        ip_interface iface;
        iface.interface_address = sockaddr_to_address(i->ifa_addr);
        iface.netmask = i->ifa_netmask != nullptr ? sockaddr_to_address(i->ifa_netmask) : build_netmask(0, family);
        // A netmask carries no scope.
        if (iface.netmask.is_v6())
        {
            address_v6 m = iface.netmask.to_v6();
            m.scope_id(0);
            iface.netmask = m;
        }
        iface.name.assign(i->ifa_name, std::min(std::strlen(i->ifa_name), max_interface_name));
        iface.friendly_name = iface.name;
        iface.preferred = true;
        if (i->ifa_flags & IFF_UP) iface.flags |= if_flags::up;
        if (i->ifa_flags & IFF_LOOPBACK) iface.flags |= if_flags::loopback;
        iface.state = state_of(i->ifa_flags);
        ret.push_back(std::move(iface));
    }
    return ret;
}

std::vector<ip_route> list_routes(boost::asio::io_context&, error_code&) { return {}; }

bool has_any_internet_route(std::span<ip_route const> routes)
{
    return std::any_of(routes.begin(), routes.end(),
                       [](ip_route const& r) { return is_internet_destination(r.destination); });
}

bool has_internet_route(std::string_view device, int family, std::span<ip_route const> routes)
{
    return std::any_of(routes.begin(), routes.end(), [&](ip_route const& r) {
        return r.name == device && r.destination.is_v4() == (family == AF_INET)
               && is_internet_destination(r.destination);
    });
}

} // namespace quillon::aux
