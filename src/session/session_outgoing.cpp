// Outgoing connections: the BitTorrent connection torrents ask for, and binding: the local port
// from the outgoing range, the local address from the outgoing interfaces in turn, and the listen
// socket a uTP connection sends through.
#include "quillon/aux/session_impl.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/web_peer_connection.hpp"

#include "quillon/aux/polymorphic_socket.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/aux/utp_socket_impl.hpp"

#include <sys/socket.h>

namespace quillon::aux {

namespace {

using boost::asio::ip::tcp;
namespace flags = listen_socket_flags;

// Last step for TCP sockets on the way out of bind_outgoing_socket(). A closed socket is opened
// with the endpoint's own protocol, since a bind needs matching families; one already open keeps
// its protocol. If opening fails, ec holds that error and no bind is tried.
void bind_socket(polymorphic_socket& s, tcp::endpoint const& ep, error_code& ec)
{
    if (!s.is_open())
    {
        s.open(ep.protocol(), ec);
        if (ec) return;
    }
    s.bind(ep, ec);
}

// The interface address with that exact name and the wanted family.
tcp::endpoint bind_to_device(boost::asio::io_context& ioc, polymorphic_socket& s, int family, std::string const& device,
                             int port, error_code& ec)
{
    auto const p = static_cast<std::uint16_t>(port);
    error_code parse_ec;
    address addr = boost::asio::ip::make_address(device, parse_ec);
    // An item that parses as an address is bound as it stands, without listing the interfaces.
    if (!parse_ec)
    {
        // The IPv4 wildcard stands for "no particular address", so for an IPv6 peer it becomes the
        // IPv6 wildcard.
        if (family == AF_INET6 && addr == address_v4::any()) addr = address_v6::any();
        tcp::endpoint const ep(addr, p);
        bind_socket(s, ep, ec);
        return ep;
    }
    std::vector<ip_interface> const ifs = list_interfaces(ioc, ec);
    if (ec) return {address_v4(), p};
    // An interface can have several addresses. With one IPv4 and two IPv6 addresses on the device
    // and an IPv6 peer, the first IPv6 one listed is taken.
    auto const match = std::find_if(ifs.begin(), ifs.end(), [&](ip_interface const& i) {
        return i.name == device && i.interface_address.is_v4() == (family == AF_INET);
    });
    if (match == ifs.end())
    {
        // Reached when no interface has the name, and also when it exists but has no address of
        // the wanted family.
        ec = make_error_code(boost::system::errc::no_such_device);
        return {address_v4(), p};
    }
    tcp::endpoint const ep(match->interface_address, p);
    bind_socket(s, ep, ec);
    return ep;
}

} // namespace

std::shared_ptr<peer_connection_interface> session_impl::make_bt_peer_connection(peer_connection_args&& args)
{
    return std::make_shared<bt_peer_connection>(std::move(args));
}

std::shared_ptr<peer_connection_interface> session_impl::make_web_peer_connection(peer_connection_args&& args,
                                                                                  web_seed_t& seed)
{
    return std::make_shared<web_peer_connection>(std::move(args), seed);
}

// Although const, each call may advance the port cursor and the interface index, so successive
// connections spread over both. For TCP the result is the endpoint asked for, not read back from
// the socket: port 0 means the system picked one. On failure ec is set and the endpoint means
// nothing.
tcp::endpoint session_impl::bind_outgoing_socket(polymorphic_socket& s, address const& remote_address,
                                                 error_code& ec) const
{
    int port = 0;
    int const first_port = m_settings.get_int(settings_pack::outgoing_port);
    if (first_port > 0)
    {
        // The range ends at the largest int, which the cursor can still hold.
        int const last_port =
            int(std::min<std::int64_t>(std::int64_t{first_port} + m_settings.get_int(settings_pack::num_outgoing_ports),
                                       std::numeric_limits<int>::max()));
        // Both ends of the range are used: with first_port 6000 and num_outgoing_ports 2, calls
        // get 6000, 6001, 6002 and then 6000 again.
        port = m_next_outgoing_port;
        // The cursor may lie outside the range after the settings change; it then restarts at the
        // first port.
        if (port < first_port || port > last_port) port = first_port;
        // Comparing before adding keeps port + 1 from overflowing when last_port is the largest
        // int.
        m_next_outgoing_port = port >= last_port ? first_port : port + 1;
        session_log(" *** BINDING OUTGOING CONNECTION [ port: %d ]", port);
    }

    // uTP runs over the UDP socket of a listen socket, so nothing is bound here; the work is to
    // choose which one.
    if (is_utp(&s))
    {
        bool const ssl = is_ssl(s);
        std::shared_ptr<listen_socket_t> match;
        std::vector<std::shared_ptr<listen_socket_t>> gateways;
        for (auto const& ls : m_listen_sockets)
        {
            bool const is_proxy = ls->flags & flags::proxy;
            // A proxied socket is considered for either family, as its local address does not have
            // to reach the peer.
            if (!is_proxy && ls->local_endpoint.address().is_v4() != remote_address.is_v4()) continue;
            if ((ls->ssl == transport::ssl) != ssl) continue;
            if (!(ls->flags & flags::local_network)) gateways.push_back(ls);
            // There is no break, so the last socket that fits wins.
            if (is_proxy || in_same_subnet(ls->local_endpoint.address(), remote_address, ls->netmask)) match = ls;
        }
        // No socket shares the peer's subnet, so one not limited to the local network is drawn at
        // random. The empty check matters: size() - 1 would wrap around on an empty list.
        if (!match && !gateways.empty()) match = gateways[random(std::uint32_t(gateways.size() - 1))];
        if (!match)
        {
            ec = make_error_code(boost::system::errc::not_supported);
            return {address_v4(), 0};
        }
        if (utp_socket_impl* impl = s.get_utp_impl()) impl->set_udp_socket(match);
        return match->local_endpoint;
    }

    if (!m_outgoing_interfaces.empty())
    {
        // The index can be past the end after the last item was used or after the list was
        // replaced by a shorter one. With two items the calls use 0, 1, 0, 1.
        if (m_outgoing_interface_index >= m_outgoing_interfaces.size()) m_outgoing_interface_index = 0;
        std::string const& item = m_outgoing_interfaces[m_outgoing_interface_index++];
        return bind_to_device(m_io_context, s, address_family(remote_address), item, port, ec);
    }

    tcp::endpoint const ep(remote_address.is_v6() ? address(address_v6::any()) : address(address_v4::any()),
                           static_cast<std::uint16_t>(port));
    bind_socket(s, ep, ec);
    return ep;
}

// True if the address is listed itself or belongs to an interface listed by name: with "eth0" in
// the list, an address of eth0 passes. An empty list gives false.
bool session_impl::verify_bound_address(address const& addr, bool, error_code&)
{
    for (std::string const& item : m_outgoing_interfaces)
    {
        // Interface names fail to parse here; they are handled by the lookup below.
        error_code ec;
        address const a = boost::asio::ip::make_address(item, ec);
        if (!ec && a == addr) return true;
    }
    // Searches the stored interface list, so an address that is not in it yet is refused.
    auto const iface = std::find_if(m_net_interfaces.begin(), m_net_interfaces.end(),
                                    [&](ip_interface const& i) { return i.interface_address == addr; });
    if (iface == m_net_interfaces.end()) return false;
    return std::find(m_outgoing_interfaces.begin(), m_outgoing_interfaces.end(), iface->name)
           != m_outgoing_interfaces.end();
}

void session_impl::update_outgoing_interfaces()
{
    std::string const setting = m_settings.get_str(settings_pack::outgoing_interfaces);
    m_outgoing_interfaces = parse_comma_separated_string(setting);
    // An empty item would otherwise take its turn in bind_outgoing_socket() and be looked up as a
    // device name.
    std::erase_if(m_outgoing_interfaces, [](std::string const& item) { return item.empty(); });
    // A setting of just "," ends up here. The list is then empty, and TCP connections bind to the
    // wildcard address.
    if (!setting.empty() && m_outgoing_interfaces.empty())
        session_log("ERROR: failed to parse outgoing interface list: %s", setting.c_str());
}

} // namespace quillon::aux
