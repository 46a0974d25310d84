// Construction and messages of the network alerts, and the listen alerts' older numberings.
#include "quillon/network_alerts.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "quillon/aux/alert_message.hpp"
#include "quillon/endpoint.hpp"

namespace quillon {

using aux::tcp_endpoint;
using aux::udp_endpoint;

namespace {

// The older socket number of each socket type; http and rtc had none and read as tcp.
constexpr listen_socket_type_t older_socket_types[] = {
    listen_socket_type_t::tcp,     listen_socket_type_t::socks5, listen_socket_type_t::tcp,
    listen_socket_type_t::udp,     listen_socket_type_t::i2p,    listen_socket_type_t::tcp,
    listen_socket_type_t::tcp_ssl, listen_socket_type_t::socks5, listen_socket_type_t::tcp_ssl,
    listen_socket_type_t::utp_ssl,
};
// Ties the table's length to utp_ssl, so a type inserted before it without a matching entry stops
// the build. A type added after it isn't caught here and would read as tcp through the lookup
// below.
static_assert(std::size(older_socket_types) == std::size_t(socket_type_t::utp_ssl) + 1);

// The cast to an unsigned type turns a negative value into a huge index, so one comparison covers
// both ends of the range. Index 3 gives udp, and an index past the table gives tcp.
listen_socket_type_t older_socket_type(socket_type_t type) noexcept
{
    auto const index = static_cast<std::size_t>(type);
    return index < std::size(older_socket_types) ? older_socket_types[index] : listen_socket_type_t::tcp;
}

// The operations listen failures had in the older numbering, by that number.
constexpr operation_t older_listen_operations[] = {
    operation_t::parse_address, operation_t::sock_open,   operation_t::sock_bind, operation_t::sock_listen,
    operation_t::getname,       operation_t::sock_accept, operation_t::enum_if,   operation_t::sock_bind_to_device,
};

// The position in the table is the older number, so entries must not be reordered: sock_bind is 2
// and sock_bind_to_device is 7. An operation outside the table gives -1, which no entry can have.
int older_listen_operation(operation_t op) noexcept
{
    auto const* const first = std::begin(older_listen_operations);
    auto const* const last = std::end(older_listen_operations);
    auto const* const found = std::find(first, last, op);
    return found == last ? -1 : static_cast<int>(found - first);
}

} // namespace

udp_error_alert::udp_error_alert(alert_string_arena&, udp_endpoint const& ep, operation_t o, error_code const& e)
    : endpoint(ep), op(o), error(e)
{}

// Prints the address without its port; the port can still be read from endpoint.
std::string udp_error_alert::message() const
{
    return "UDP error: " + error.message() + " from: " + print_address(endpoint.address())
           + " op: " + operation_name(op);
}

external_ip_alert::external_ip_alert(alert_string_arena&, address const& addr) : external_address(addr) {}

std::string external_ip_alert::message() const { return "external IP received: " + print_address(external_address); }

// Splits the endpoint and hands over to the constructor below, which is the one that fills the
// members.
listen_failed_alert::listen_failed_alert(alert_string_arena& arena, std::string_view iface, tcp_endpoint const& ep,
                                         operation_t o, error_code const& e, quillon::socket_type_t type)
    : listen_failed_alert(arena, iface, ep.address(), ep.port(), o, e, type)
{}

// Fills the current members and, from the same arguments, their older counterparts: operation and
// sock_type go through the lookups above. The types are written with quillon:: because the class
// has a member called address, which hides the type of that name.
listen_failed_alert::listen_failed_alert(alert_string_arena& arena, std::string_view iface,
                                         quillon::address const& addr, int p, operation_t o, error_code const& e,
                                         quillon::socket_type_t type)
    : error(e),
      op(o),
      socket_type(type),
      address(addr),
      port(p),
      operation(older_listen_operation(o)),
      endpoint(addr, static_cast<std::uint16_t>(p)),
      sock_type(older_socket_type(type)),
      m_arena(arena),
      m_interface_idx(arena.copy_string(iface))
{}

listen_failed_alert::listen_failed_alert(alert_string_arena& arena, std::string_view iface, operation_t o,
                                         error_code const& e, quillon::socket_type_t type)
    : listen_failed_alert(arena, iface, address_v4::any(), 0, o, e, type)
{}

// Uses address and port, not endpoint. port keeps the number as given while endpoint narrows it to
// 16 bits, so the two agree for 0 to 65535.
std::string listen_failed_alert::message() const
{
    return aux::format_message(300, "listening on %s (device: %s) failed: [%s] [%s] %s",
                               print_endpoint(address, port).c_str(), listen_interface(), operation_name(op),
                               socket_type_name(socket_type), error.message().c_str());
}

// endpoint is built from the member address, and members are initialized in the order the class
// declares them. address must therefore stay declared before endpoint, whatever the order of this
// list.
listen_succeeded_alert::listen_succeeded_alert(alert_string_arena&, tcp_endpoint const& ep, quillon::socket_type_t type)
    : address(ep.address()),
      port(ep.port()),
      socket_type(type),
      endpoint(address, ep.port()),
      sock_type(older_socket_type(type))
{}

std::string listen_succeeded_alert::message() const
{
    return aux::format_message(200, "successfully listening on [%s] %s", socket_type_name(socket_type),
                               print_endpoint(endpoint).c_str());
}

// msg captures the error's text at construction, and message() prints that copy. map_type repeats
// the transport as a number.
portmap_error_alert::portmap_error_alert(alert_string_arena&, port_mapping_t m, portmap_transport transport,
                                         error_code const& e, address const& local)
    : mapping(m),
      map_transport(transport),
      local_address(local),
      error(e),
      map_type(static_cast<int>(transport)),
      msg(e.message())
{}

std::string portmap_error_alert::message() const
{
    // The first literal is made a std::string because the transport name is a plain character
    // pointer, and two such pointers can't be joined with +.
    return std::string("could not map port using ") + portmap_transport_name(map_transport) + "["
           + print_address(local_address) + "]: " + msg;
}

// protocol and map_type are the plain numbers of map_protocol and map_transport. They are set once
// here, so changing an enum member later would not update them.
portmap_alert::portmap_alert(alert_string_arena&, port_mapping_t m, int port, portmap_transport transport,
                             portmap_protocol proto, address const& local)
    : mapping(m),
      external_port(port),
      map_protocol(proto),
      map_transport(transport),
      local_address(local),
      protocol(static_cast<int>(proto)),
      map_type(static_cast<int>(transport))
{}

std::string portmap_alert::message() const
{
    return aux::format_message(200, "successfully mapped port using %s. local: %s external port: %s/%d",
                               portmap_transport_name(map_transport), print_address(local_address).c_str(),
                               portmap_protocol_name(map_protocol), external_port);
}

// The discovery supplies an endpoint but no peer ID, so the base gets a default hash for it. As
// the peer is a tcp_endpoint, the base also fills its ip and endpoint members.
lsd_peer_alert::lsd_peer_alert(alert_string_arena& arena, torrent_alert_origin const& h, tcp_endpoint const& peer)
    : peer_alert(arena, h, peer, sha1_hash())
{}

std::string lsd_peer_alert::message() const
{
    return aux::format_message(200, "%s: received peer from local service discovery", peer_alert::message().c_str());
}

// endpoint and ip hold the same value; message() reads endpoint.
incoming_connection_alert::incoming_connection_alert(alert_string_arena&, socket_type_t type, tcp_endpoint const& ep)
    : socket_type(type), endpoint(ep), ip(ep)
{}

std::string incoming_connection_alert::message() const
{
    return aux::format_message(600, "incoming connection from %s (%s)", print_endpoint(endpoint).c_str(),
                               socket_type_name(socket_type));
}

i2p_alert::i2p_alert(alert_string_arena&, error_code const& e) : error(e) {}

// The category name comes along because an error's number and text belong to its category, which
// tells an i2p error from a system one.
std::string i2p_alert::message() const
{
    return aux::format_message(600, "i2p_error: [%s] %s", error.category().name(), error.message().c_str());
}

lsd_error_alert::lsd_error_alert(alert_string_arena&, error_code const& e, address const& local)
    : local_address(local), error(e)
{}

// The address in brackets is the local one on which discovery failed to start, not a peer's.
std::string lsd_error_alert::message() const
{
    return "Local Service Discovery startup error [" + print_address(local_address) + "]: " + error.message();
}

// ip holds the proxy's endpoint, port included, and message() prints it as ep.
socks5_alert::socks5_alert(alert_string_arena&, tcp_endpoint const& proxy, operation_t o, error_code const& e)
    : error(e), op(o), ip(proxy)
{}

std::string socks5_alert::message() const
{
    return aux::format_message(512, "SOCKS5 error. op: %s ec: %s ep: %s", operation_name(op), error.message().c_str(),
                               print_endpoint(ip).c_str());
}

} // namespace quillon
