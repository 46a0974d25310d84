// How a port mapping was made and for which protocol; port_mapping_t names one mapping.
#pragma once

#include <cstdint>

#include "quillon/strong_typedef.hpp"

namespace quillon {

enum class portmap_transport : std::uint8_t
{
    natpmp,
    upnp
};

enum class portmap_protocol : std::uint8_t
{
    none,
    tcp,
    udp
};

// The two names below are defined in the core area, so that the alerts printing them link without
// port mapping.

// "NAT-PMP", "UPnP"; "unknown" for a number outside the table.
char const* portmap_transport_name(portmap_transport transport) noexcept;

// "none", "TCP", "UDP"; "unknown" for a number outside the table.
char const* portmap_protocol_name(portmap_protocol protocol) noexcept;

} // namespace quillon
