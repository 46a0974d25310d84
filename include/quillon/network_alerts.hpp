// The session's network alerts: listening, UDP, external address, port mapping, I2P, SOCKS5, discovery.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "quillon/aux/endpoint_fwd.hpp"

#include "quillon/address.hpp"
#include "quillon/alert.hpp"
#include "quillon/alert_string_arena.hpp"
#include "quillon/alert_types.hpp"
#include "quillon/error_code.hpp"
#include "quillon/operations.hpp"
#include "quillon/portmap.hpp"
#include "quillon/socket_type.hpp"

namespace quillon {

// The older six-value socket numbering the listen alerts still carry beside `socket_type_t`.
enum class listen_socket_type_t : std::uint8_t
{
    tcp,
    tcp_ssl,
    udp,
    i2p,
    socks5,
    utp_ssl
};

// Receiving on, or sizing the buffers of, one of the session's UDP sockets failed.
class udp_error_alert final : public alert
{
public:
    udp_error_alert(alert_string_arena& arena, aux::udp_endpoint const& ep, operation_t op, error_code const& error);

    QUILLON_DEFINE_ALERT(alert_number::udp_error, 0, alert_category::error);

    aux::udp_endpoint endpoint;
    operation_t op;
    error_code error;
};

// The external address the votes settled on changed.
class external_ip_alert final : public alert
{
public:
    external_ip_alert(alert_string_arena& arena, address const& external_address);

    QUILLON_DEFINE_ALERT(alert_number::external_ip, 0, alert_category::status);

    address external_address;
};

// Opening, binding, listening or accepting on a listen socket failed, or a listen interface could
// not be parsed.
class listen_failed_alert final : public alert
{
public:
    using socket_type_t = listen_socket_type_t;

    listen_failed_alert(alert_string_arena& arena, std::string_view listen_interface, aux::tcp_endpoint const& ep,
                        operation_t op, error_code const& error, quillon::socket_type_t type);
    listen_failed_alert(alert_string_arena& arena, std::string_view listen_interface, quillon::address const& addr,
                        int port, operation_t op, error_code const& error, quillon::socket_type_t type);
    // For failures that concern no address: 0.0.0.0 port 0.
    listen_failed_alert(alert_string_arena& arena, std::string_view listen_interface, operation_t op,
                        error_code const& error, quillon::socket_type_t type);

    QUILLON_DEFINE_ALERT(alert_number::listen_failed, 2, alert_category::error | alert_category::status);

    // The interface (device) name or address as configured.
    char const* listen_interface() const noexcept { return m_arena.get().ptr(m_interface_idx); }

    error_code error;
    operation_t op;
    quillon::socket_type_t socket_type;
    quillon::address address;
    int port;
    // `op` in the older eight-value numbering, -1 when it has no value there.
    int operation;
    aux::tcp_endpoint endpoint;
    socket_type_t sock_type;

private:
    std::reference_wrapper<alert_string_arena const> m_arena;
    std::int32_t m_interface_idx;
};

// A listen socket's TCP or UDP side is open.
class listen_succeeded_alert final : public alert
{
public:
    using socket_type_t = listen_socket_type_t;

    listen_succeeded_alert(alert_string_arena& arena, aux::tcp_endpoint const& ep, quillon::socket_type_t type);

    QUILLON_DEFINE_ALERT(alert_number::listen_succeeded, 2, alert_category::status);

    quillon::address address;
    int port;
    quillon::socket_type_t socket_type;
    aux::tcp_endpoint endpoint;
    socket_type_t sock_type;
};

// UPnP or NAT-PMP failed to map a port.
class portmap_error_alert final : public alert
{
public:
    portmap_error_alert(alert_string_arena& arena, port_mapping_t mapping, portmap_transport transport,
                        error_code const& error, address const& local_address);

    QUILLON_DEFINE_ALERT(alert_number::portmap_error, 0, alert_category::error | alert_category::port_mapping);

    port_mapping_t mapping;
    portmap_transport map_transport;
    address local_address;
    error_code error;
    int map_type;
    // The error's text, taken when the alert was built.
    std::string msg;
};

// UPnP or NAT-PMP mapped a port.
class portmap_alert final : public alert
{
public:
    portmap_alert(alert_string_arena& arena, port_mapping_t mapping, int external_port, portmap_transport transport,
                  portmap_protocol protocol, address const& local_address);

    QUILLON_DEFINE_ALERT(alert_number::portmap, 0, alert_category::port_mapping);

    port_mapping_t mapping;
    int external_port;
    portmap_protocol map_protocol;
    portmap_transport map_transport;
    address local_address;
    int protocol;
    int map_type;
};

// Local service discovery found a peer of a torrent.
class lsd_peer_alert final : public peer_alert
{
public:
    lsd_peer_alert(alert_string_arena& arena, torrent_alert_origin const& h, aux::tcp_endpoint const& peer);

    QUILLON_DEFINE_ALERT(alert_number::lsd_peer, 0, alert_category::peer);
};

// The session admitted an incoming connection.
class incoming_connection_alert final : public alert
{
public:
    incoming_connection_alert(alert_string_arena& arena, socket_type_t type, aux::tcp_endpoint const& ep);

    QUILLON_DEFINE_ALERT(alert_number::incoming_connection, 0, alert_category::peer);

    socket_type_t socket_type;
    aux::tcp_endpoint endpoint;
    aux::tcp_endpoint ip;
};

// The I2P router connection failed, or an I2P peer was tried without one.
class i2p_alert final : public alert
{
public:
    i2p_alert(alert_string_arena& arena, error_code const& error);

    QUILLON_DEFINE_ALERT(alert_number::i2p, 0, alert_category::error);

    error_code error;
};

// Local service discovery could not start on a listen socket.
class lsd_error_alert final : public alert
{
public:
    lsd_error_alert(alert_string_arena& arena, error_code const& error, address const& local_address);

    QUILLON_DEFINE_ALERT(alert_number::lsd_error, 0, alert_category::error);

    address local_address;
    error_code error;
};

// A step of the SOCKS5 connection the session's UDP socket uses failed.
class socks5_alert final : public alert
{
public:
    socks5_alert(alert_string_arena& arena, aux::tcp_endpoint const& ip, operation_t op, error_code const& error);

    QUILLON_DEFINE_ALERT(alert_number::socks5, 0, alert_category::error);

    error_code error;
    operation_t op;
    aux::tcp_endpoint ip;
};

} // namespace quillon
