// One local endpoint the session listens on: its TCP acceptor, its UDP socket, its port mappings
// and the votes on its external address.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "quillon/address.hpp"
#include "quillon/aux/allocating_handler.hpp"
#include "quillon/aux/ip_voter.hpp"
#include "quillon/aux/udp_socket.hpp"
#include "quillon/aux/utp_socket_interface.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

template <typename Clock>
class basic_natpmp;
class lsd;
class upnp;

// The flags of a listen socket and of the endpoint it is opened from.
namespace listen_socket_flags {
constexpr std::uint8_t accept_incoming = 1;
// Reaches only its own subnet.
constexpr std::uint8_t local_network = 2;
// Came from expanding a device name or an unspecified address.
constexpr std::uint8_t expanded_ip = 4;
// The one pseudo-endpoint while peers go through a proxy: it routes everything.
constexpr std::uint8_t proxy = 8;
} // namespace listen_socket_flags

// The transport byte of listen sockets and endpoints.
namespace transport {
constexpr std::uint8_t plaintext = 0;
constexpr std::uint8_t ssl = 1;
} // namespace transport

// What one socket set is opened from.
struct listen_endpoint
{
    address addr;
    int port = 0;
    // Empty when the endpoint was given as an address.
    std::string device;
    std::uint8_t ssl = transport::plaintext;
    std::uint8_t flags = listen_socket_flags::accept_incoming;
    // The interface's netmask after expansion, else all zero of the address's family.
    address netmask;

    friend bool operator==(listen_endpoint const&, listen_endpoint const&) = default;
};

// One port mapping of a router: the mapper's index (-1 none) and the external port (0 none).
struct port_mapping_slot
{
    int mapping = -1;
    int port = 0;
};

struct listen_socket_t final : utp_socket_interface
{
    listen_socket_t() noexcept;
    listen_socket_t(listen_socket_t const&) = delete;
    listen_socket_t& operator=(listen_socket_t const&) = delete;

    // The UDP socket's local endpoint, or local_endpoint without one.
    boost::asio::ip::udp::endpoint get_local_endpoint(error_code& ec) const override;

    // The first non-zero mapped port (NAT-PMP, then UPnP), else the bound local port.
    int tcp_external_port() const;
    // The same for UDP; 0 without a UDP socket.
    int udp_external_port() const;
    bool can_route(address const& addr) const;

    // From a process-wide counter: the first socket of the process gets 1.
    std::uint32_t const serial;
    ip_voter external;
    // The bound endpoint; 0.0.0.0 port 0 until bound.
    boost::asio::ip::tcp::endpoint local_endpoint;
    address netmask;
    std::string device;
    // The configured port before any retry: what reconciliation matches on.
    int requested_port = 0;
    // Indexed by portmap_transport: NAT-PMP 0, UPnP 1.
    std::array<port_mapping_slot, 2> tcp_mappings;
    std::array<port_mapping_slot, 2> udp_mappings;
    std::uint8_t ssl = transport::plaintext;
    std::uint8_t flags = listen_socket_flags::accept_incoming;
    // The socket's NAT-PMP/PCP and UPnP mappers and local discovery; null when not running.
    std::shared_ptr<basic_natpmp<clock_type>> natpmp;
    std::shared_ptr<aux::upnp> upnp;
    std::shared_ptr<aux::lsd> lsd;
    // Only with accept_incoming.
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    std::shared_ptr<session_udp_socket> udp;
    // The first read of the UDP socket is placed here, later ones in the UDP socket's storage.
    handler_storage<256> udp_handler_buffer;
    bool had_incoming = false;
};

} // namespace quillon::aux
