// Interfaces and routes from the kernel's route socket, and the tests on route lists.
#include "quillon/aux/enum_net.hpp"

#include <algorithm>

#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include "quillon/aux/netlink_dump.hpp"
#include "quillon/aux/netlink_records.hpp"

namespace quillon::aux {

namespace {

// Asks the kernel for its links, addresses and routes and answers questions about the resulting
// route lists. Both list functions fetch the links first, because the address and route records
// are combined with them. If either dump fails, ec is set and the result is empty, so an empty
// list means "none" only when ec is clear.
bool is_internet_destination(address const& a) { return a.is_unspecified() || is_global(a); }

std::vector<netlink_link> list_links(error_code& ec)
{
    std::vector<char> const dump = netlink_dump(RTM_GETLINK, ec);
    if (ec) return {};
    return links_from_dump(dump);
}

} // namespace

std::vector<ip_interface> list_interfaces(boost::asio::io_context&, error_code& ec)
{
    std::vector<netlink_link> const links = list_links(ec);
    if (ec) return {};
    std::vector<char> const dump = netlink_dump(RTM_GETADDR, ec);
    if (ec) return {};
    return interfaces_from_dump(dump, links);
}

std::vector<ip_route> list_routes(boost::asio::io_context&, error_code& ec)
{
    std::vector<netlink_link> const links = list_links(ec);
    if (ec) return {};
    std::vector<char> const dump = netlink_dump(RTM_GETROUTE, ec);
    if (ec) return {};
    return routes_from_dump(dump, links);
}

// Finds the gateway for an interface address: the first default route of the same IP version and
// interface name that has a gateway and whose preferred source, if set, is that address. A default
// route without a gateway is passed over, though has_internet_route would count it.
std::optional<address> get_default_route(ip_interface const& iface, std::span<ip_route const> routes)
{
    address const& own = iface.interface_address;
    if (own.is_v6() && is_local(own)) return std::nullopt;
    auto const i = std::find_if(routes.begin(), routes.end(), [&](ip_route const& r) {
        return r.destination.is_unspecified() && r.destination.is_v4() == own.is_v4() && !r.gateway.is_unspecified()
               && (r.preferred_source.is_unspecified() || r.preferred_source == own) && r.name == iface.name;
    });
    if (i == routes.end()) return std::nullopt;
    return i->gateway;
}

bool has_any_internet_route(std::span<ip_route const> routes)
{
    return std::any_of(routes.begin(), routes.end(),
                       [](ip_route const& r) { return is_internet_destination(r.destination); });
}

// Any family other than AF_INET is taken to mean IPv6.
bool has_internet_route(std::string_view device, int family, std::span<ip_route const> routes)
{
    return std::any_of(routes.begin(), routes.end(), [&](ip_route const& r) {
        return r.name == device && r.destination.is_v4() == (family == AF_INET)
               && is_internet_destination(r.destination);
    });
}

} // namespace quillon::aux
