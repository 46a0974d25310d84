// The NAT-PMP/PCP client against miniupnpd (Debian's nftables build) as the gateway of a namespace
// pair the test makes: the client's namespace reaches the gateway's over a veth, and nothing leaves
// the two.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "quillon/aux/natpmp.hpp"
#include "support/miniupnpd_scenario.hpp"

namespace quillon::aux {
namespace {

using boost::asio::ip::make_address;

TEST(natpmp_miniupnpd, maps_tcp_and_udp_and_unmaps_them_on_close)
{
    std::string const wan = test::miniupnpd_wan_address;
    test::miniupnpd_expectations const expected{
        std::chrono::seconds(12),
        {"TCP " + wan + ":6881 Success", "UDP " + wan + ":6881 Success"},
        "transport: PCP",
        "PCP was not used",
    };
    auto const make_client = [](boost::asio::io_context& ioc, session_settings const& settings,
                                test::gateway_reports& reports) {
        auto client = std::make_shared<natpmp>(ioc, settings, reports, listen_socket_handle());
        ip_interface iface;
        iface.interface_address = make_address(test::miniupnpd_client_address);
        iface.netmask = make_address("255.255.255.0");
        iface.name = "cl0";
        // No gateway given: the client takes the default route of its device.
        client->start(iface);
        return client;
    };
    test::expect_at_miniupnpd("port=0\nenable_natpmp=yes\nenable_upnp=no\n",
                              [&](std::filesystem::path const& folder, uid_t uid, gid_t gid) {
                                  return test::map_and_unmap_at_miniupnpd(folder, uid, gid, expected, make_client);
                              });
}

} // namespace
} // namespace quillon::aux
