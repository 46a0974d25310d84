// The UPnP client against miniupnpd (Debian's nftables build) as the gateway of a namespace pair
// the test makes: found by SSDP over the veth between them, mapped through SOAP, unmapped at close.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "quillon/aux/upnp.hpp"
#include "support/miniupnpd_scenario.hpp"

namespace quillon::aux {
namespace {

using boost::asio::ip::make_address_v4;

TEST(upnp_miniupnpd, maps_tcp_and_udp_and_unmaps_them_on_close)
{
    std::string const wan = test::miniupnpd_wan_address;
    test::miniupnpd_expectations const expected{
        std::chrono::seconds(20),
        {"mapping 0 TCP " + wan + ":6881 Success", "mapping 1 UDP " + wan + ":6881 Success"},
        "found control URL: http://" + std::string(test::miniupnpd_lan_address),
        "the control URL did not come from the gateway's description",
        true,
    };
    auto const make_client = [](boost::asio::io_context& ioc, session_settings const& settings,
                                test::gateway_reports& reports) {
        auto client = std::make_shared<upnp>(ioc, settings, reports, make_address_v4(test::miniupnpd_client_address),
                                             make_address_v4("255.255.255.0"), "cl0", listen_socket_handle());
        client->start();
        return client;
    };
    test::expect_at_miniupnpd("port=0\nenable_natpmp=no\nenable_upnp=yes\n",
                              [&](std::filesystem::path const& folder, uid_t uid, gid_t gid) {
                                  return test::map_and_unmap_at_miniupnpd(folder, uid, gid, expected, make_client);
                              });
}

} // namespace
} // namespace quillon::aux
