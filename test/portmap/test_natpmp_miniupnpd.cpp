// The NAT-PMP/PCP client against miniupnpd (Debian's nftables build) as the gateway of a namespace
// pair the test makes: the client's namespace reaches the gateway's over a veth, and nothing leaves
// the two.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "quillon/aux/natpmp.hpp"
#include "quillon/aux/session_settings.hpp"
#include "support/miniupnpd_gateway.hpp"
#include "support/network_namespace.hpp"
#include "support/run_until.hpp"

namespace quillon::aux {
namespace {

using boost::asio::ip::make_address;

std::string map_and_unmap_at_miniupnpd(std::filesystem::path const& folder, uid_t uid, gid_t gid)
{
    if (!test::become_namespace_root(uid, gid)) return "skip: no root of the namespace to run miniupnpd as";
    test::miniupnpd_gateway gateway(folder);
    if (std::string const failed = gateway.start(); !failed.empty()) return failed;

    boost::asio::io_context ioc;
    session_settings settings;
    test::gateway_reports reports;
    auto client = std::make_shared<natpmp>(ioc, settings, reports, listen_socket_handle());
    ip_interface iface;
    iface.interface_address = make_address(test::miniupnpd_client_address);
    iface.netmask = make_address("255.255.255.0");
    iface.name = "cl0";
    // No gateway given: the client takes the default route of its device.
    client->start(iface);
    tcp_endpoint const local(make_address(test::miniupnpd_client_address), 6881);
    client->add_mapping(portmap_protocol::tcp, 6881, local);
    client->add_mapping(portmap_protocol::udp, 6881, local);
    // A fresh veth takes a moment to carry traffic, which the resends cover.
    if (!test::run_until(
            ioc, [&] { return reports.reports.size() >= 2; }, std::chrono::seconds(12)))
    {
        if (gateway.stopped()) return "skip: miniupnpd did not run:\n" + gateway.log();
        return "no answers from miniupnpd:\n" + reports.lines + gateway.log();
    }
    std::string const all = reports.reports[0] + "\n" + reports.reports[1];
    std::string const wan = test::miniupnpd_wan_address;
    if (all.find("TCP " + wan + ":6881 Success") == std::string::npos
        || all.find("UDP " + wan + ":6881 Success") == std::string::npos)
        return "unexpected reports:\n" + all + "\n" + reports.lines + gateway.log();
    if (reports.lines.find("transport: PCP") == std::string::npos) return "PCP was not used:\n" + reports.lines;

    std::string const mapped = gateway.rules();
    if (mapped.find("6881") == std::string::npos) return "no rule at the gateway:\n" + mapped;

    client->close();
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i)
    {
        ioc.restart();
        ioc.run_for(std::chrono::milliseconds(50));
        gone = gateway.rules().find("6881") == std::string::npos;
    }
    if (!gone) return "the rules stayed after close:\n" + gateway.rules() + reports.lines;
    return "";
}

TEST(natpmp_miniupnpd, maps_tcp_and_udp_and_unmaps_them_on_close)
{
    test::expect_at_miniupnpd("port=0\nenable_natpmp=yes\nenable_upnp=no\n", map_and_unmap_at_miniupnpd);
}

} // namespace
} // namespace quillon::aux
