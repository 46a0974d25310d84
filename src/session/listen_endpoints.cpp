// Expanding listen interface items over the machine's interfaces.
#include "quillon/aux/listen_endpoints.hpp"

#include <algorithm>
#include <iterator>

namespace quillon::aux {

namespace {

std::uint8_t transport_of(listen_interface_entry const& iface)
{
    return iface.ssl ? transport::ssl : transport::plaintext;
}

bool is_loopback_or_link_local(address const& a) { return a.is_loopback() || is_link_local(a); }

// A non-global address on a device without its own way to the internet, while the machine has one.
bool reaches_only_its_network(ip_interface const& i, std::span<ip_route const> routes)
{
    // Loopback and link-local addresses count as local whatever the routes say.
    if (is_loopback_or_link_local(i.interface_address) || (i.flags & if_flags::loopback)) return true;
    // A private address on a device without an internet route is local only if some other route
    // leads to the internet. On a machine with no internet route at all this is false, so its
    // private addresses are not marked.
    return !is_global(i.interface_address) && has_any_internet_route(routes)
           && !has_internet_route(i.name, address_family(i.interface_address), routes);
}

} // namespace

// Turns one listen item into endpoints appended to eps. An item that parses as an address gives
// exactly one, whether or not an interface has it; anything else is taken as a device name and
// gives one endpoint per address of that device, or none if no name matches.
void interface_to_endpoints(listen_interface_entry const& iface, std::uint8_t flags, std::span<ip_interface const> ifs,
                            std::vector<listen_endpoint>& eps)
{
    if (iface.local) flags |= listen_socket_flags::local_network;
    std::uint8_t const ssl = transport_of(iface);

    error_code ec;
    address const addr = boost::asio::ip::make_address(iface.device, ec);
    if (!ec)
    {
        // The device stays empty and the netmask is built with a prefix of 0; expand_devices can
        // later fill in both.
        eps.push_back({addr, iface.port, {}, ssl, flags, build_netmask(0, address_family(addr))});
        return;
    }

    flags |= listen_socket_flags::expanded_ip;
    for (ip_interface const& i : ifs)
    {
        if (i.name != iface.device) continue;
        // A fresh copy for each interface, so that one link-local address does not mark the
        // device's other addresses as local.
        std::uint8_t f = flags;
        if (is_loopback_or_link_local(i.interface_address)) f |= listen_socket_flags::local_network;
        eps.push_back({i.interface_address, iface.port, iface.device, ssl, f,
                       build_netmask(0, address_family(i.interface_address))});
    }
}

// Replaces each unspecified address in eps by the addresses of the matching usable interfaces. If
// none match, the unspecified endpoint is still gone and nothing takes its place.
void expand_unspecified_address(std::span<ip_interface const> ifs, std::span<ip_route const> routes,
                                std::vector<listen_endpoint>& eps)
{
    // The wildcards are copied out first, since eps loses them and then grows inside the loop
    // below.
    std::vector<listen_endpoint> unspecified;
    std::copy_if(eps.begin(), eps.end(), std::back_inserter(unspecified),
                 [](listen_endpoint const& e) { return e.addr.is_unspecified(); });
    std::erase_if(eps, [](listen_endpoint const& e) { return e.addr.is_unspecified(); });

    for (listen_endpoint const& u : unspecified)
    {
        for (ip_interface const& i : ifs)
        {
            if (!i.preferred) continue;
            if (i.interface_address.is_v4() != u.addr.is_v4()) continue;
            if (!u.device.empty() && u.device != i.name) continue;
            // An unknown state is accepted like up; the flag checked next must still say the
            // interface is up.
            if (i.state != if_state::up && i.state != if_state::unknown) continue;
            if (!(i.flags & if_flags::up)) continue;
            // An endpoint already present wins and keeps its own flags and device. Plain and TLS
            // endpoints with the same address and port do not count as duplicates of each other.
            bool const listed = std::any_of(eps.begin(), eps.end(), [&](listen_endpoint const& e) {
                return e.addr == i.interface_address && e.port == u.port && e.ssl == u.ssl;
            });
            if (listed) continue;

            std::uint8_t flags = u.flags | listen_socket_flags::expanded_ip;
            if (reaches_only_its_network(i, routes)) flags |= listen_socket_flags::local_network;
            eps.push_back({i.interface_address, u.port, u.device, u.ssl, flags,
                           build_netmask(0, address_family(i.interface_address))});
        }
    }
}

// Gives each endpoint the netmask and name of the first interface that has its address in the same
// subnet; an endpoint with a device accepts only that device. Without a match the device is kept
// and the netmask gets a prefix of 0.
void expand_devices(std::span<ip_interface const> ifs, std::vector<listen_endpoint>& eps)
{
    for (listen_endpoint& e : eps)
    {
        auto const match = std::find_if(ifs.begin(), ifs.end(), [&](ip_interface const& i) {
            return (e.device.empty() || e.device == i.name) && in_same_subnet(i.interface_address, e.addr, i.netmask);
        });
        if (match != ifs.end())
        {
            e.netmask = match->netmask;
            e.device = match->name;
        }
        else
        {
            e.netmask = build_netmask(0, address_family(e.addr));
        }
    }
}

} // namespace quillon::aux
