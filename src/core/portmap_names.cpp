// Display names of the port-mapping transports and protocols.
#include "quillon/portmap.hpp"

#include "quillon/aux/name_table.hpp"

namespace quillon {

namespace {
constexpr char const* transport_names[] = {"NAT-PMP", "UPnP"};
constexpr char const* protocol_names[] = {"none", "TCP", "UDP"};
} // namespace

char const* portmap_transport_name(portmap_transport transport) noexcept
{
    return aux::name_at(transport_names, transport);
}

char const* portmap_protocol_name(portmap_protocol protocol) noexcept { return aux::name_at(protocol_names, protocol); }

} // namespace quillon
