// The NAT-PMP/PCP client against miniupnpd (Debian's nftables build) as the gateway of a namespace
// pair the test makes: the client's namespace reaches the gateway's over a veth, and nothing leaves
// the two.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillon/aux/natpmp.hpp"
#include "quillon/aux/session_settings.hpp"
#include "support/network_namespace.hpp"
#include "support/run_until.hpp"
#include "support/temp_folder.hpp"

namespace quillon::aux {
namespace {

using boost::asio::ip::make_address;

char const* const miniupnpd_path = "/usr/sbin/miniupnpd";
char const* const nft_path = "/usr/sbin/nft";
// miniupnpd refuses to map behind a reserved or private WAN address, so its WAN link carries an
// address of no special range; the gateway's namespace has no route anywhere beyond its own links.
char const* const wan_address = "100.128.0.1";

class gateway_reports final : public portmap_callback
{
public:
    void on_port_mapping(port_mapping_t mapping, address const& ip, int port, portmap_protocol protocol,
                         error_code const& ec, portmap_transport, listen_socket_handle const&) override
    {
        char line[200];
        std::snprintf(line, sizeof(line), "mapping %d %s %s:%d %s", int(static_cast<int>(mapping)),
                      portmap_protocol_name(protocol), ip.to_string().c_str(), port, ec.message().c_str());
        reports.emplace_back(line);
        if (!ec && !ip.is_unspecified()) external = ip;
    }
    bool should_log_portmap() const override { return true; }
    void log_portmap(portmap_transport, char const* msg, listen_socket_handle const&) const override
    {
        lines += msg;
        lines += '\n';
    }

    std::vector<std::string> reports;
    address external;
    mutable std::string lines;
};

// The gateway's namespace: a child of this one, where a shell makes the links, hands the client's
// end of the veth back to this namespace and becomes miniupnpd.
pid_t start_gateway(std::filesystem::path const& folder)
{
    std::string const script = "ip link set lo up && ip link add wan0 type veth peer name wan1"
                               " && ip link set wan0 up && ip link set wan1 up"
                               " && ip addr add "
                               + std::string(wan_address)
                               + "/24 dev wan0"
                                 " && ip link add gw0 type veth peer name cl0 && ip link set gw0 up"
                                 " && ip addr add 192.168.60.1/24 dev gw0"
                                 " && ip link set cl0 netns "
                               + std::to_string(::getpid()) + " && " + nft_path + " -f "
                               + (folder / "tables.nft").string() + " && exec " + miniupnpd_path + " -d -f "
                               + (folder / "miniupnpd.conf").string() + " -P " + (folder / "pid").string();
    std::string const log = (folder / "miniupnpd.log").string();
    pid_t const pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
    std::FILE* out = std::freopen(log.c_str(), "w", stdout);
    if (out == nullptr || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) ::_exit(1);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(1);
}

// What nft lists in the gateway's namespace.
std::string gateway_rules(pid_t gateway)
{
    std::string const command =
        "nsenter --net=/proc/" + std::to_string(gateway) + "/ns/net " + nft_path + " list ruleset 2>&1";
    std::string rules;
    if (std::FILE* p = ::popen(command.c_str(), "r"))
    {
        char buf[512];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) rules.append(buf, n);
        ::pclose(p);
    }
    return rules;
}

std::string read_file(std::filesystem::path const& p)
{
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string map_and_unmap_at_miniupnpd(std::filesystem::path const& folder, uid_t uid, gid_t gid)
{
    if (!test::become_namespace_root(uid, gid)) return "skip: no root of the namespace to run miniupnpd as";
    if (!test::set_link_up("lo")) return "lo would not come up";
    pid_t const gateway = start_gateway(folder);
    if (gateway < 0) return "fork failed";
    struct reaper
    {
        pid_t pid;
        ~reaper()
        {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } const reap{gateway};

    // The gateway's shell hands cl0 over once its links stand.
    for (int i = 0; i < 500 && ::if_nametoindex("cl0") == 0; ++i) ::usleep(10'000);
    if (::if_nametoindex("cl0") == 0)
        return "skip: the gateway's namespace never came up:\n" + read_file(folder / "miniupnpd.log");
    if (!test::set_link_up("cl0") || !test::change_address("cl0", "192.168.60.2", 24, true)
        || !test::add_route("cl0", "0.0.0.0", 0, "192.168.60.1"))
        return "setting up the client's link failed";

    boost::asio::io_context ioc;
    session_settings settings;
    gateway_reports reports;
    auto client = std::make_shared<natpmp>(ioc, settings, reports, listen_socket_handle());
    ip_interface iface;
    iface.interface_address = make_address("192.168.60.2");
    iface.netmask = make_address("255.255.255.0");
    iface.name = "cl0";
    // No gateway given: the client takes the default route of its device.
    client->start(iface);
    tcp_endpoint const local(make_address("192.168.60.2"), 6881);
    client->add_mapping(portmap_protocol::tcp, 6881, local);
    client->add_mapping(portmap_protocol::udp, 6881, local);
    // A fresh veth takes a moment to carry traffic, which the resends cover.
    if (!test::run_until(
            ioc, [&] { return reports.reports.size() >= 2; }, std::chrono::seconds(12)))
    {
        if (::kill(gateway, 0) != 0 || read_file(folder / "miniupnpd.log").find("shutting down") != std::string::npos)
            return "skip: miniupnpd did not run:\n" + read_file(folder / "miniupnpd.log");
        return "no answers from miniupnpd:\n" + reports.lines + read_file(folder / "miniupnpd.log");
    }
    std::string const all = reports.reports[0] + "\n" + reports.reports[1];
    if (all.find("TCP " + std::string(wan_address) + ":6881 Success") == std::string::npos
        || all.find("UDP " + std::string(wan_address) + ":6881 Success") == std::string::npos)
        return "unexpected reports:\n" + all + "\n" + reports.lines + read_file(folder / "miniupnpd.log");
    if (reports.lines.find("transport: PCP") == std::string::npos) return "PCP was not used:\n" + reports.lines;

    std::string const mapped = gateway_rules(gateway);
    if (mapped.find("6881") == std::string::npos) return "no rule at the gateway:\n" + mapped;

    client->close();
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i)
    {
        ioc.restart();
        ioc.run_for(std::chrono::milliseconds(50));
        gone = gateway_rules(gateway).find("6881") == std::string::npos;
    }
    if (!gone) return "the rules stayed after close:\n" + gateway_rules(gateway) + reports.lines;
    return "";
}

TEST(natpmp_miniupnpd, maps_tcp_and_udp_and_unmaps_them_on_close)
{
    if (::access(miniupnpd_path, X_OK) != 0 || ::access(nft_path, X_OK) != 0)
        GTEST_SKIP() << "miniupnpd (nftables build) or nft is not installed";
    test::temp_folder folder;
    std::filesystem::path const dir = folder.path();
    {
        std::ofstream conf(dir / "miniupnpd.conf");
        conf << "ext_ifname=wan0\nlistening_ip=gw0\nport=0\nenable_natpmp=yes\nenable_upnp=no\n"
                "secure_mode=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07d\n"
                "allow 1024-65535 192.168.60.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    }
    {
        // The table and chains miniupnpd fills, under the names it looks for.
        std::ofstream tables(dir / "tables.nft");
        tables << "table inet filter {\n"
                  "  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }\n"
                  "  chain miniupnpd { }\n"
                  "  chain prerouting { type nat hook prerouting priority -100; policy accept; "
                  "jump prerouting_miniupnpd; }\n"
                  "  chain postrouting { type nat hook postrouting priority 100; policy accept; "
                  "jump postrouting_miniupnpd; }\n"
                  "  chain prerouting_miniupnpd { }\n"
                  "  chain postrouting_miniupnpd { }\n"
                  "}\n";
    }
    uid_t const uid = ::getuid();
    gid_t const gid = ::getgid();
    std::optional<std::string> const result =
        test::run_in_network_namespace([&] { return map_and_unmap_at_miniupnpd(dir, uid, gid); });
    if (!result) GTEST_SKIP() << "no user and network namespaces here";
    if (result->starts_with("skip: ")) GTEST_SKIP() << result->substr(6);
    EXPECT_EQ(*result, "");
}

} // namespace
} // namespace quillon::aux
