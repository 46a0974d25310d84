// Tests that change the machine's addresses do it in a child process inside user and network
// namespaces of its own, so that nothing outside the test sees the change.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "support/child_process.hpp"

namespace quillon::test {

// The address change_loopback_address adds and removes, with a 24-bit netmask.
inline constexpr char const* namespace_test_address = "10.9.9.9";

// Runs body in a forked child inside new user and network namespaces and returns what it returned
// ("" for success, else what went wrong); nullopt when this system lets no one make namespaces.
// A child that hangs is killed after 30 seconds, which the result reports.
inline std::optional<std::string> run_in_network_namespace(std::function<std::string()> const& body)
{
    std::string const result = run_in_child([&]() -> std::string {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "\x01";
        return body();
    });
    if (result == "\x01") return std::nullopt;
    return result;
}

// Adds (or removes) namespace_test_address/24 on the loopback device through the kernel's route
// socket, as `ip addr add` would; true when the kernel agreed.
inline bool change_loopback_address(bool add)
{
    int const fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    struct
    {
        nlmsghdr header;
        ifaddrmsg body;
        rtattr local_attribute;
        in_addr local;
        rtattr address_attribute;
        in_addr address;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = add ? RTM_NEWADDR : RTM_DELADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    request.body.ifa_family = AF_INET;
    request.body.ifa_prefixlen = 24;
    request.body.ifa_index = ::if_nametoindex("lo");
    request.local_attribute = rtattr{RTA_LENGTH(sizeof(in_addr)), IFA_LOCAL};
    request.local.s_addr = htonl(0x0a090909);
    request.address_attribute = rtattr{RTA_LENGTH(sizeof(in_addr)), IFA_ADDRESS};
    request.address = request.local;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool ok = ::sendto(fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel))
              == ssize_t(sizeof(request));
    // The acknowledgement carries the kernel's answer.
    char reply[512];
    ssize_t const n = ok ? ::recv(fd, reply, sizeof(reply), 0) : -1;
    ok = n >= ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr)));
    if (ok)
    {
        nlmsgerr e;
        std::memcpy(&e, reply + NLMSG_HDRLEN, sizeof(e));
        ok = e.error == 0;
    }
    ::close(fd);
    return ok;
}

} // namespace quillon::test
