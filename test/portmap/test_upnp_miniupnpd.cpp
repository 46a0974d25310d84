// The UPnP client against miniupnpd (Debian's nftables build) as the gateway of a namespace pair
// the test makes: found by SSDP over the veth between them, mapped through SOAP, unmapped at close.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/upnp.hpp"
#include "support/miniupnpd_gateway.hpp"
#include "support/network_namespace.hpp"
#include "support/run_until.hpp"

namespace quillon::aux {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;

std::string map_and_unmap_through_upnp(std::filesystem::path const& folder, uid_t uid, gid_t gid)
{
    if (!test::become_namespace_root(uid, gid)) return "skip: no root of the namespace to run miniupnpd as";
    test::miniupnpd_gateway gateway(folder);
    if (std::string const failed = gateway.start(); !failed.empty()) return failed;

    boost::asio::io_context ioc;
    session_settings settings;
    test::gateway_reports reports;
    auto client = std::make_shared<upnp>(ioc, settings, reports, make_address_v4(test::miniupnpd_client_address),
                                         make_address_v4("255.255.255.0"), "cl0", listen_socket_handle());
    client->start();
    tcp_endpoint const local(make_address(test::miniupnpd_client_address), 6881);
    client->add_mapping(portmap_protocol::tcp, 6881, local);
    client->add_mapping(portmap_protocol::udp, 6881, local);
    // A fresh veth takes a moment to carry traffic, which the repeated searches cover.
    if (!test::run_until(
            ioc, [&] { return reports.reports.size() >= 2; }, std::chrono::seconds(20)))
    {
        if (gateway.stopped()) return "skip: miniupnpd did not run:\n" + gateway.log();
        return "no answers from miniupnpd:\n" + reports.lines + gateway.log();
    }
    std::string const all = reports.reports[0] + "\n" + reports.reports[1];
    std::string const wan = test::miniupnpd_wan_address;
    if (all.find("mapping 0 TCP " + wan + ":6881 Success") == std::string::npos
        || all.find("mapping 1 UDP " + wan + ":6881 Success") == std::string::npos)
        return "unexpected reports:\n" + all + "\n" + reports.lines + gateway.log();
    if (reports.lines.find("found control URL: http://" + std::string(test::miniupnpd_lan_address))
        == std::string::npos)
        return "the control URL did not come from the gateway's description:\n" + reports.lines;

    std::string const mapped = gateway.rules();
    if (mapped.find("6881") == std::string::npos) return "no rule at the gateway:\n" + mapped;

    client->close();
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i)
    {
        ioc.restart();
        ioc.run_for(std::chrono::milliseconds(50));
        gone = reports.reports.size() >= 4 && gateway.rules().find("6881") == std::string::npos;
    }
    if (!gone) return "the rules stayed or the removals went unreported:\n" + gateway.rules() + reports.lines;
    return "";
}

TEST(upnp_miniupnpd, maps_tcp_and_udp_and_unmaps_them_on_close)
{
    test::expect_at_miniupnpd("port=0\nenable_natpmp=no\nenable_upnp=yes\n", map_and_unmap_through_upnp);
}

} // namespace
} // namespace quillon::aux
