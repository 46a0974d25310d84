// Port-mapping transports and protocols and their display names.
#include "quillon/portmap.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(portmap, transport_and_protocol_names)
{
    EXPECT_STREQ(portmap_transport_name(portmap_transport::natpmp), "NAT-PMP");
    EXPECT_STREQ(portmap_transport_name(portmap_transport::upnp), "UPnP");
    EXPECT_STREQ(portmap_protocol_name(portmap_protocol::none), "none");
    EXPECT_STREQ(portmap_protocol_name(portmap_protocol::tcp), "TCP");
    EXPECT_STREQ(portmap_protocol_name(portmap_protocol::udp), "UDP");
}

TEST(portmap, a_number_outside_the_table_is_unknown)
{
    EXPECT_STREQ(portmap_transport_name(portmap_transport(2)), "unknown");
    EXPECT_STREQ(portmap_protocol_name(portmap_protocol(3)), "unknown");
    EXPECT_STREQ(portmap_protocol_name(portmap_protocol(255)), "unknown");
}

} // namespace
} // namespace quillon
