// Port mapping's view of the session: a NAT-PMP/PCP and a UPnP mapper per eligible listen socket,
// the socket's ports mapped through them, the mappings reported and their log.
#include "quillon/aux/session_impl.hpp"

#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/aux/natpmp.hpp"
#include "quillon/aux/upnp.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/network_alerts.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

namespace flags = listen_socket_flags;
using boost::asio::ip::tcp;

bool is_local_v6(address const& a) { return a.is_v6() && is_local(a); }

// Deletes what the slot held and maps the endpoint's port anew, unless there is nothing to map.
// UPnP also takes the socket's device.
template <typename Mapper, typename... Device>
void map_port(Mapper& mapper, portmap_protocol protocol, tcp::endpoint const& ep, port_mapping_slot& slot,
              Device const&... device)
{
    if (slot.mapping != -1) mapper.delete_mapping(port_mapping_t{slot.mapping});
    slot.mapping = -1;
    if (is_local_v6(ep.address()) || ep == tcp::endpoint()) return;
    slot.mapping = static_cast<int>(mapper.add_mapping(protocol, ep.port(), ep, device...));
}

// Closes the socket's mapper of one transport and forgets that transport's mappings, so that a
// later start maps again from scratch.
template <typename Mapper>
void stop_mapper(listen_socket_t& ls, std::shared_ptr<Mapper>& mapper, portmap_transport const transport)
{
    ls.tcp_mappings[std::size_t(transport)] = port_mapping_slot();
    ls.udp_mappings[std::size_t(transport)] = port_mapping_slot();
    if (!mapper) return;
    mapper->close();
    mapper.reset();
}

} // namespace

void session_impl::start_natpmp(std::shared_ptr<listen_socket_t> const& ls)
{
    // A local IPv6 address has no gateway to map at.
    if (is_local_v6(ls->local_endpoint.address())) return;
    if (ls->natpmp || (ls->flags & (flags::local_network | flags::proxy)) != 0) return;

    ls->natpmp = std::make_shared<natpmp>(m_io_context, m_settings, *this, listen_socket_handle(ls));
    ip_interface iface;
    iface.interface_address = ls->local_endpoint.address();
    iface.netmask = ls->netmask;
    iface.name = ls->device.substr(0, 63);
    iface.preferred = true;
    // A gateway setting that does not parse leaves the mapper to find the gateway itself.
    std::optional<address> gateway;
    if (std::string const& text = m_settings.get_str(settings_pack::natpmp_gateway); !text.empty())
    {
        error_code ec;
        address const a = boost::asio::ip::make_address(text, ec);
        if (!ec) gateway = a;
    }
    ls->natpmp->start(iface, gateway);
}

void session_impl::stop_natpmp()
{
    for (auto const& ls : m_listen_sockets) stop_mapper(*ls, ls->natpmp, portmap_transport::natpmp);
}

void session_impl::update_natpmp()
{
    if (!m_settings.get_bool(settings_pack::enable_natpmp))
    {
        stop_natpmp();
        return;
    }
    for (auto const& ls : m_listen_sockets)
    {
        start_natpmp(ls);
        remap_ports(remap_natpmp, *ls);
    }
}

void session_impl::start_upnp(std::shared_ptr<listen_socket_t> const& ls)
{
    // Gateways are searched for over IPv4 only; a proxy or a socket that only reaches its own
    // subnet has nothing to map.
    if (ls->upnp || (ls->flags & (flags::local_network | flags::proxy)) != 0) return;
    if (!ls->local_endpoint.address().is_v4() || !ls->netmask.is_v4()) return;

    ls->upnp = std::make_shared<upnp>(m_io_context, m_settings, *this, ls->local_endpoint.address().to_v4(),
                                      ls->netmask.to_v4(), ls->device, listen_socket_handle(ls));
    ls->upnp->start();
}

void session_impl::stop_upnp()
{
    for (auto const& ls : m_listen_sockets) stop_mapper(*ls, ls->upnp, portmap_transport::upnp);
}

void session_impl::update_upnp()
{
    if (!m_settings.get_bool(settings_pack::enable_upnp))
    {
        stop_upnp();
        return;
    }
    for (auto const& ls : m_listen_sockets)
    {
        start_upnp(ls);
        remap_ports(remap_upnp, *ls);
    }
}

void session_impl::remap_ports(remap_port_mask_t const mask, listen_socket_t& ls)
{
    tcp::endpoint const tcp_ep = ls.acceptor ? ls.acceptor->local_endpoint() : tcp::endpoint();
    tcp::endpoint udp_ep;
    if (ls.udp)
    {
        error_code ec;
        auto const ep = ls.udp->sock.local_endpoint(ec);
        if (!ec) udp_ep = tcp::endpoint(ep.address(), ep.port());
    }
    if ((mask & remap_natpmp) && ls.natpmp)
    {
        auto const slot = std::size_t(portmap_transport::natpmp);
        map_port(*ls.natpmp, portmap_protocol::tcp, tcp_ep, ls.tcp_mappings[slot]);
        map_port(*ls.natpmp, portmap_protocol::udp, udp_ep, ls.udp_mappings[slot]);
    }
    if ((mask & remap_upnp) && ls.upnp)
    {
        auto const slot = std::size_t(portmap_transport::upnp);
        map_port(*ls.upnp, portmap_protocol::tcp, tcp_ep, ls.tcp_mappings[slot], ls.device);
        map_port(*ls.upnp, portmap_protocol::udp, udp_ep, ls.udp_mappings[slot], ls.device);
    }
}

std::vector<port_mapping_t> session_impl::add_port_mapping(portmap_protocol const protocol, int const external_port,
                                                           int const local_port)
{
    std::vector<port_mapping_t> mappings;
    for (auto const& ls : m_listen_sockets)
    {
        tcp::endpoint const ep(ls->local_endpoint.address(), static_cast<std::uint16_t>(local_port));
        if (ls->upnp) mappings.push_back(ls->upnp->add_mapping(protocol, external_port, ep, ls->device));
        if (ls->natpmp) mappings.push_back(ls->natpmp->add_mapping(protocol, external_port, ep));
    }
    return mappings;
}

void session_impl::delete_port_mapping(port_mapping_t const mapping)
{
    for (auto const& ls : m_listen_sockets)
    {
        if (ls->upnp) ls->upnp->delete_mapping(mapping);
        if (ls->natpmp) ls->natpmp->delete_mapping(mapping);
    }
}

void session_impl::on_port_mapping(port_mapping_t const mapping, address const& ip, int const port,
                                   portmap_protocol const protocol, error_code const& ec,
                                   portmap_transport const transport, listen_socket_handle const& handle)
{
    listen_socket_t* const socket = handle.get();
    if (ec && m_alerts.should_post<portmap_error_alert>())
        m_alerts.emplace_alert<portmap_error_alert>(mapping, transport, ec,
                                                    socket != nullptr ? socket->local_endpoint.address() : address());
    if (socket == nullptr) return;

    if (!ec && !ip.is_unspecified())
    {
        auto const ls = std::find_if(m_listen_sockets.begin(), m_listen_sockets.end(),
                                     [&](auto const& s) { return s.get() == socket; });
        // The gateway votes as an unspecified voter of the report's own family, since the voter
        // refuses a report of another family than its voter's.
        address const gateway = ip.is_v6() ? address(address_v6()) : address(address_v4());
        if (ls != m_listen_sockets.end()) set_external_address(*ls, ip, ip_source::router, gateway);
    }

    // A result for a mapping the socket no longer holds (remapped meanwhile) changes no port.
    auto& slots = protocol == portmap_protocol::tcp ? socket->tcp_mappings : socket->udp_mappings;
    if (protocol != portmap_protocol::none)
    {
        port_mapping_slot& slot = slots[std::size_t(transport)];
        if (slot.mapping == static_cast<int>(mapping)) slot.port = port;
    }

    if (!ec && m_alerts.should_post<portmap_alert>())
        m_alerts.emplace_alert<portmap_alert>(mapping, port, transport, protocol, socket->local_endpoint.address());
}

bool session_impl::should_log_portmap() const { return bool(m_alerts.alert_mask() & alert_category::port_mapping_log); }

void session_impl::log_portmap(portmap_transport transport, char const* msg, listen_socket_handle const& ls) const
{
    if (!should_log_portmap()) return;
    // The socket may be gone by now; its address is then unknown.
    address local;
    if (ls) local = ls.get_local_endpoint().address();
    m_alerts.emplace_alert<portmap_log_alert>(transport, msg, local);
}

} // namespace quillon::aux
