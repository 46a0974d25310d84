// From the listen_interfaces items to the concrete endpoints the session opens sockets on.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quillon/aux/enum_net.hpp"
#include "quillon/aux/interface_lists.hpp"
#include "quillon/aux/listen_socket.hpp"

namespace quillon::aux {

// An address literal gives one endpoint; a device name one per address of that device, marked
// expanded, and local-network for loopback and link-local addresses. `flags` are the starting flags.
void interface_to_endpoints(listen_interface_entry const& iface, std::uint8_t flags, std::span<ip_interface const> ifs,
                            std::vector<listen_endpoint>& eps);

// Replaces each endpoint on 0.0.0.0 or :: with one per preferred, up interface address of its
// family (and device, when it names one) not already listed with the same port and transport.
void expand_unspecified_address(std::span<ip_interface const> ifs, std::span<ip_route const> routes,
                                std::vector<listen_endpoint>& eps);

// Gives each endpoint the netmask and name of the first interface whose subnet holds it.
void expand_devices(std::span<ip_interface const> ifs, std::vector<listen_endpoint>& eps);

} // namespace quillon::aux
