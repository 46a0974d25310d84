// Links, addresses and routes out of route-socket dumps, joined by interface index.
#include "quillon/aux/netlink_records.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include "quillon/aux/netlink_messages.hpp"

namespace quillon::aux {

namespace {

constexpr std::size_t max_interface_name = 63;

// The address of the family in an attribute's payload, or nullopt when it is too short.
std::optional<address> address_attribute(unsigned char family, std::span<char const> payload)
{
    // The size is checked first because address_from_bytes gets a bare pointer and cannot check
    // it. A longer payload passes, and the bytes after the address are ignored.
    if (family == AF_INET && payload.size() >= 4) return address_from_bytes<address_v4>(payload.data());
    if (family == AF_INET6 && payload.size() >= 16) return address_from_bytes<address_v6>(payload.data());
    return std::nullopt;
}

// Netlink integers are in host byte order, so the bytes are copied unswapped; memcpy also spares
// the payload any alignment demand. A payload under four bytes gives 0.
std::uint32_t u32_attribute(std::span<char const> payload)
{
    std::uint32_t v = 0;
    if (payload.size() >= sizeof(v)) std::memcpy(&v, payload.data(), sizeof(v));
    return v;
}

// A link-local address such as fe80::1 may exist on several links at once, so it needs the
// interface index as its scope id to be usable. Other addresses come back unchanged.
address with_scope(address const& a, int index)
{
    if (!a.is_v6() || !a.to_v6().is_link_local()) return a;
    address_v6 scoped = a.to_v6();
    scoped.scope_id(std::uint32_t(index));
    return scoped;
}

if_state state_of(std::uint8_t operational_state)
{
    switch (operational_state)
    {
    case IF_OPER_UP: return if_state::up;
    case IF_OPER_DORMANT: return if_state::dormant;
    case IF_OPER_LOWERLAYERDOWN: return if_state::lower_layer_down;
    case IF_OPER_DOWN: return if_state::down;
    case IF_OPER_NOTPRESENT: return if_state::not_present;
    case IF_OPER_TESTING: return if_state::testing;
    default: return if_state::unknown;
    }
}

std::uint32_t flags_of(std::uint32_t link_flags)
{
    std::uint32_t flags = 0;
    if (link_flags & IFF_UP) flags |= if_flags::up;
    if (link_flags & IFF_LOOPBACK) flags |= if_flags::loopback;
    if (link_flags & IFF_POINTOPOINT) flags |= if_flags::point_to_point;
    if (link_flags & IFF_MULTICAST) flags |= if_flags::multicast;
    return flags;
}

// The links by index, looked up once per record: a dump may name thousands of links, and a search
// through them for each of thousands of addresses would take seconds. Of links sharing an index the
// first counts.
class link_index
{
public:
    // Sorts positions, not links, so the caller's array stays as it is and find can return
    // pointers into it. The span is borrowed: the links must outlive this object and must not be
    // resized meanwhile.
    explicit link_index(std::span<netlink_link const> links) : m_links(links), m_order(links.size())
    {
        std::iota(m_order.begin(), m_order.end(), std::size_t(0));
        // The sort must be stable, so that links sharing an index stay in dump order and
        // lower_bound meets the earliest. Indices 3, 1, 3 give the order 1, 0, 2, and find(3)
        // returns the link at position 0.
        std::ranges::stable_sort(m_order, {}, [&](std::size_t pos) { return m_links[pos].index; });
    }

    netlink_link const* find(int index) const
    {
        auto const i =
            std::ranges::lower_bound(m_order, index, {}, [&](std::size_t pos) { return m_links[pos].index; });
        // lower_bound stops at the first index not below the wanted one, which may be a larger
        // one: with links 1 and 3, a search for 2 lands on 3. Hence the equality test.
        return i != m_order.end() && m_links[*i].index == index ? &m_links[*i] : nullptr;
    }

private:
    std::span<netlink_link const> m_links;
    std::vector<std::size_t> m_order;
};

} // namespace

std::vector<netlink_link> links_from_dump(std::span<char const> dump)
{
    std::vector<netlink_link> links;
    for_each_netlink_message(dump, [&](std::uint16_t type, std::span<char const> body) {
        ifinfomsg info;
        // Returning true goes on to the next message, so other message types and bodies too short
        // for the header are skipped without ending the walk.
        if (type != RTM_NEWLINK || !read_netlink_header(body, info)) return true;
        netlink_link link;
        link.index = info.ifi_index;
        link.flags = info.ifi_flags;
        for_each_netlink_attribute(body, sizeof(info), [&](std::uint16_t attribute, std::span<char const> payload) {
            switch (attribute)
            {
            case IFLA_IFNAME:
                // The name ends at the first NUL, the end of the payload or the cap, whichever
                // comes first: the five bytes of "eth0" with its NUL give four characters.
                link.name.assign(payload.data(), std::min({payload.size(), max_interface_name,
                                                           std::size_t(std::find(payload.begin(), payload.end(), '\0')
                                                                       - payload.begin())}));
                break;
            case IFLA_OPERSTATE:
                if (!payload.empty()) link.operational_state = std::uint8_t(payload[0]);
                break;
            case IFLA_MTU: link.mtu = int(u32_attribute(payload)); break;
            default: break;
            }
        });
        links.push_back(std::move(link));
        return true;
    });
    return links;
}

std::vector<ip_interface> interfaces_from_dump(std::span<char const> dump, std::span<netlink_link const> links)
{
    // Addresses come family by family; they are filed under their link to keep the link order.
    std::vector<std::vector<ip_interface>> per_link(links.size());
    link_index const by_index(links);
    for_each_netlink_message(dump, [&](std::uint16_t type, std::span<char const> body) {
        ifaddrmsg message;
        if (type != RTM_NEWADDR || !read_netlink_header(body, message)) return true;
        if (message.ifa_family != AF_INET && message.ifa_family != AF_INET6) return true;
        int const bits = message.ifa_family == AF_INET ? 32 : 128;
        netlink_link const* link = by_index.find(int(message.ifa_index));
        // Drops addresses whose link is not in links, as name, flags and state come from there,
        // and prefix lengths beyond the family's width, such as 33 for IPv4, before build_netmask
        // sees them.
        if (link == nullptr || message.ifa_prefixlen > bits) return true;
        std::optional<address> local;
        std::optional<address> peer;
        // The header has room for eight flag bits; where an IFA_FLAGS attribute is present, its
        // 32-bit value replaces them.
        std::uint32_t address_flags = message.ifa_flags;
        for_each_netlink_attribute(body, sizeof(message), [&](std::uint16_t attribute, std::span<char const> payload) {
            if (attribute == IFA_LOCAL)
                local = address_attribute(message.ifa_family, payload);
            else if (attribute == IFA_ADDRESS)
                peer = address_attribute(message.ifa_family, payload);
            else if (attribute == IFA_FLAGS)
                address_flags = u32_attribute(payload);
        });
        // IFA_LOCAL is the own address where it differs from IFA_ADDRESS (the peer of a
        // point-to-point link); IPv6 carries IFA_ADDRESS alone.
        std::optional<address> const own = local ? local : peer;
        if (!own) return true;
        ip_interface iface;
        iface.interface_address = with_scope(*own, link->index);
        iface.netmask = build_netmask(message.ifa_prefixlen, message.ifa_family);
        iface.name = link->name;
        iface.friendly_name = link->name;
        iface.preferred = (address_flags & (IFA_F_TENTATIVE | IFA_F_DEPRECATED | IFA_F_DADFAILED)) == 0;
        iface.flags = flags_of(link->flags);
        iface.state = state_of(link->operational_state);
        // find returns a pointer into links, so subtracting the start gives the link's position
        // and thereby its slot in per_link.
        per_link[std::size_t(link - links.data())].push_back(std::move(iface));
        return true;
    });
    std::vector<ip_interface> ret;
    for (auto& addresses : per_link)
        for (auto& i : addresses) ret.push_back(std::move(i));
    return ret;
}

std::vector<ip_route> routes_from_dump(std::span<char const> dump, std::span<netlink_link const> links)
{
    std::vector<ip_route> routes;
    link_index const by_index(links);
    for_each_netlink_message(dump, [&](std::uint16_t type, std::span<char const> body) {
        rtmsg message;
        if (type != RTM_NEWROUTE || !read_netlink_header(body, message)) return true;
        if (message.rtm_family != AF_INET && message.rtm_family != AF_INET6) return true;
        int const bits = message.rtm_family == AF_INET ? 32 : 128;
        if (message.rtm_type != RTN_UNICAST || message.rtm_dst_len > bits) return true;
        ip_route route;
        // A default route carries no RTA_DST, so the destination starts as the family's all-zero
        // address and stays so. Gateway and preferred source start the same way, for routes that
        // name none.
        route.destination = build_netmask(0, message.rtm_family);
        route.gateway = route.destination;
        route.preferred_source = route.destination;
        // The kernel numbers interfaces from 1, so 0 finds no link when RTA_OIF is absent.
        int index = 0;
        for_each_netlink_attribute(body, sizeof(message), [&](std::uint16_t attribute, std::span<char const> payload) {
            // Decoded for whatever attribute comes, but used in the address cases alone; the four
            // bytes of RTA_OIF also decode as an IPv4 address, which is then ignored.
            std::optional<address> const a = address_attribute(message.rtm_family, payload);
            switch (attribute)
            {
            case RTA_DST:
                if (a) route.destination = *a;
                break;
            case RTA_GATEWAY:
                if (a) route.gateway = *a;
                break;
            case RTA_PREFSRC:
                if (a) route.preferred_source = *a;
                break;
            case RTA_OIF: index = int(u32_attribute(payload)); break;
            default: break;
            }
        });
        // A route without one outgoing interface (multipath, blackhole) names no device.
        netlink_link const* link = by_index.find(index);
        if (link == nullptr) return true;
        route.netmask = build_netmask(message.rtm_dst_len, message.rtm_family);
        // Scoped after the walk because RTA_OIF may follow RTA_GATEWAY, leaving the index unknown
        // when the gateway is read.
        route.gateway = with_scope(route.gateway, index);
        route.name = link->name;
        route.mtu = link->mtu;
        routes.push_back(std::move(route));
        return true;
    });
    return routes;
}

} // namespace quillon::aux
