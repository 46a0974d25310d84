// The scenario both port-mapping clients run against miniupnpd: map TCP and UDP port 6881 of the
// client's address, find the mappings among the gateway's rules, and see them go at close.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "quillon/aux/endpoint_fwd.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/portmap.hpp"

#include "support/miniupnpd_gateway.hpp"
#include "support/network_namespace.hpp"
#include "support/run_until.hpp"

namespace quillon::test {

// What one client's run must show besides the rules at the gateway.
struct miniupnpd_expectations
{
    // How long the first two reports may take; the client's resends or searches cover the moment a
    // fresh veth takes to carry traffic.
    std::chrono::seconds answer_time;
    // Texts each found in the first two reports.
    std::vector<std::string> reports;
    // A text of the client's log, and what is wrong when the log lacks it.
    std::string log_line;
    std::string log_failure;
    // Whether closing must report the two removals too.
    bool removals_reported = false;
};

// Runs inside expect_at_miniupnpd's namespace. make_client(ioc, settings, reports) gives the client,
// started; "" when everything held, else what failed ("skip: ..." where the gateway cannot run).
template <typename MakeClient>
std::string map_and_unmap_at_miniupnpd(std::filesystem::path const& folder, uid_t uid, gid_t gid,
                                       miniupnpd_expectations const& expected, MakeClient make_client)
{
    if (!become_namespace_root(uid, gid)) return "skip: no root of the namespace to run miniupnpd as";
    miniupnpd_gateway gateway(folder);
    if (std::string const failed = gateway.start(); !failed.empty()) return failed;

    boost::asio::io_context ioc;
    aux::session_settings settings;
    gateway_reports reports;
    auto const client = make_client(ioc, settings, reports);
    aux::tcp_endpoint const local(boost::asio::ip::make_address(miniupnpd_client_address), 6881);
    client->add_mapping(portmap_protocol::tcp, 6881, local);
    client->add_mapping(portmap_protocol::udp, 6881, local);
    if (!run_until(
            ioc, [&] { return reports.reports.size() >= 2; }, expected.answer_time))
    {
        if (gateway.stopped()) return "skip: miniupnpd did not run:\n" + gateway.log();
        return "no answers from miniupnpd:\n" + reports.lines + gateway.log();
    }
    std::string const all = reports.reports[0] + "\n" + reports.reports[1];
    for (std::string const& report : expected.reports)
        if (all.find(report) == std::string::npos)
            return "unexpected reports:\n" + all + "\n" + reports.lines + gateway.log();
    if (reports.lines.find(expected.log_line) == std::string::npos) return expected.log_failure + ":\n" + reports.lines;

    std::string const mapped = gateway.rules();
    if (mapped.find("6881") == std::string::npos) return "no rule at the gateway:\n" + mapped;

    client->close();
    std::size_t const reports_after_close = expected.removals_reported ? 4 : 2;
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i)
    {
        ioc.restart();
        ioc.run_for(std::chrono::milliseconds(50));
        gone = reports.reports.size() >= reports_after_close && gateway.rules().find("6881") == std::string::npos;
    }
    if (!gone) return "the rules stayed or the removals went unreported:\n" + gateway.rules() + reports.lines;
    return "";
}

} // namespace quillon::test
