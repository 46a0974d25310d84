// miniupnpd (Debian's nftables build) as the gateway of a namespace pair a test makes: the gateway
// runs in a child namespace of the test's, the client's end of a veth comes back to the test's
// namespace as "cl0" (192.168.60.2/24, default route through 192.168.60.1), and nothing leaves the
// two namespaces.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "quillon/address.hpp"
#include "quillon/aux/portmap_callback.hpp"
#include "quillon/portmap.hpp"

#include "support/network_namespace.hpp"
#include "support/temp_folder.hpp"

namespace quillon::test {

inline constexpr char const* miniupnpd_path = "/usr/sbin/miniupnpd";
inline constexpr char const* nft_path = "/usr/sbin/nft";
// miniupnpd refuses to map behind a reserved or private WAN address, so its WAN link carries an
// address of no special range; the gateway's namespace has no route anywhere beyond its own links.
inline constexpr char const* miniupnpd_wan_address = "100.128.0.1";
inline constexpr char const* miniupnpd_lan_address = "192.168.60.1";
inline constexpr char const* miniupnpd_client_address = "192.168.60.2";

inline bool miniupnpd_installed() { return ::access(miniupnpd_path, X_OK) == 0 && ::access(nft_path, X_OK) == 0; }

inline std::string read_text_file(std::filesystem::path const& p)
{
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes miniupnpd.conf, with the protocol lines given ("enable_natpmp=yes\nenable_upnp=no\n"...),
// and the nftables table miniupnpd fills into folder.
inline void write_miniupnpd_config(std::filesystem::path const& folder, std::string const& protocols)
{
    {
        std::ofstream conf(folder / "miniupnpd.conf");
        conf << "ext_ifname=wan0\nlistening_ip=gw0\n"
             << protocols
             << "secure_mode=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07d\n"
                "allow 1024-65535 192.168.60.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    }
    // The table and chains miniupnpd fills, under the names it looks for.
    std::ofstream tables(folder / "tables.nft");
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

// Runs body(folder, uid, gid) in a network namespace of its own, with miniupnpd's configuration
// (the protocol lines given) written to folder. The test is skipped where miniupnpd or namespaces
// are missing, or where body returns "skip: <why>"; any other text body returns is the failure.
template <typename Body>
void expect_at_miniupnpd(std::string const& protocols, Body body)
{
    if (!miniupnpd_installed()) GTEST_SKIP() << "miniupnpd (nftables build) or nft is not installed";
    temp_folder folder;
    std::filesystem::path const dir = folder.path();
    write_miniupnpd_config(dir, protocols);
    uid_t const uid = ::getuid();
    gid_t const gid = ::getgid();
    std::optional<std::string> const result = run_in_network_namespace([&] { return body(dir, uid, gid); });
    if (!result) GTEST_SKIP() << "no user and network namespaces here";
    if (result->starts_with("skip: ")) GTEST_SKIP() << result->substr(6);
    EXPECT_EQ(*result, "");
}

// Keeps each report as a line ("mapping 0 TCP 100.128.0.1:6881 Success") and the log.
class gateway_reports final : public aux::portmap_callback
{
public:
    void on_port_mapping(port_mapping_t mapping, address const& ip, int port, portmap_protocol protocol,
                         error_code const& ec, portmap_transport, aux::listen_socket_handle const&) override
    {
        char line[200];
        std::snprintf(line, sizeof(line), "mapping %d %s %s:%d %s", int(static_cast<int>(mapping)),
                      portmap_protocol_name(protocol), ip.to_string().c_str(), port, ec.message().c_str());
        reports.emplace_back(line);
        if (!ec && !ip.is_unspecified()) external = ip;
    }
    bool should_log_portmap() const override { return true; }
    void log_portmap(portmap_transport, char const* msg, aux::listen_socket_handle const&) const override
    {
        lines += msg;
        lines += '\n';
    }

    std::vector<std::string> reports;
    address external;
    mutable std::string lines;
};

// The running gateway, stopped when this goes. Made inside run_in_network_namespace, after
// become_namespace_root.
class miniupnpd_gateway
{
public:
    explicit miniupnpd_gateway(std::filesystem::path folder) : m_folder(std::move(folder)) {}
    ~miniupnpd_gateway()
    {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    miniupnpd_gateway(miniupnpd_gateway const&) = delete;
    miniupnpd_gateway& operator=(miniupnpd_gateway const&) = delete;

    // Starts the gateway and sets up the client's link: "" once it stands, else what went wrong,
    // beginning with "skip: " where the machine cannot run it.
    std::string start()
    {
        if (!set_link_up("lo")) return "lo would not come up";
        m_pid = fork_gateway();
        if (m_pid < 0) return "fork failed";
        // The gateway's shell hands cl0 over once its links stand.
        for (int i = 0; i < 500 && ::if_nametoindex("cl0") == 0; ++i) ::usleep(10'000);
        if (::if_nametoindex("cl0") == 0) return "skip: the gateway's namespace never came up:\n" + log();
        if (!set_link_up("cl0") || !change_address("cl0", miniupnpd_client_address, 24, true)
            || !add_route("cl0", "0.0.0.0", 0, miniupnpd_lan_address))
            return "setting up the client's link failed";
        return "";
    }

    // Whether miniupnpd has stopped, as it does when it cannot run here.
    bool stopped() const { return ::kill(m_pid, 0) != 0 || log().find("shutting down") != std::string::npos; }

    std::string log() const { return read_text_file(m_folder / "miniupnpd.log"); }

    // What nft lists in the gateway's namespace.
    std::string rules() const
    {
        std::string const command =
            "nsenter --net=/proc/" + std::to_string(m_pid) + "/ns/net " + nft_path + " list ruleset 2>&1";
        std::string rules;
        if (std::FILE* p = ::popen(command.c_str(), "r"))
        {
            char buf[512];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) rules.append(buf, n);
            ::pclose(p);
        }
        return rules;
    }

private:
    // The gateway's namespace: a child of this one, where a shell makes the links, hands the
    // client's end of the veth back to this namespace and becomes miniupnpd.
    pid_t fork_gateway() const
    {
        std::string const script = "ip link set lo up && ip link add wan0 type veth peer name wan1"
                                   " && ip link set wan0 up && ip link set wan1 up"
                                   " && ip addr add "
                                   + std::string(miniupnpd_wan_address)
                                   + "/24 dev wan0"
                                     " && ip link add gw0 type veth peer name cl0 && ip link set gw0 up"
                                     " && ip addr add "
                                   + miniupnpd_lan_address + "/24 dev gw0 && ip link set cl0 netns "
                                   + std::to_string(::getpid()) + " && " + nft_path + " -f "
                                   + (m_folder / "tables.nft").string() + " && exec " + miniupnpd_path + " -d -f "
                                   + (m_folder / "miniupnpd.conf").string() + " -P " + (m_folder / "pid").string();
        std::string const log = (m_folder / "miniupnpd.log").string();
        pid_t const pid = ::fork();
        if (pid != 0) return pid;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
        std::FILE* out = std::freopen(log.c_str(), "w", stdout);
        if (out == nullptr || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) ::_exit(1);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(1);
    }

    std::filesystem::path m_folder;
    pid_t m_pid = -1;
};

} // namespace quillon::test
