// Tests that change the machine's addresses do it in a child process inside user and network
// namespaces of its own, so that nothing outside the test sees the change.
#pragma once

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "support/child_process.hpp"

namespace quillon::test {

// The address change_loopback_address adds and removes, with a 24-bit netmask.
inline constexpr char const* namespace_test_address = "10.9.9.9";

// Runs body in a forked child inside new user and network namespaces and returns what it returned
// ("" for success, else what went wrong); nullopt when this system lets no one make namespaces.
// A child that hangs is killed after `limit`, which the result reports.
inline std::optional<std::string> run_in_network_namespace(std::function<std::string()> const& body,
                                                           std::chrono::seconds limit = std::chrono::seconds(30))
{
    std::string const result = run_in_child(
        [&]() -> std::string {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "\x01";
            return body();
        },
        limit);
    if (result == "\x01") return std::nullopt;
    return result;
}

// Maps root of the namespace made by run_in_network_namespace to the given outside ids, so that the
// programs a test starts in there keep their capabilities across exec and may create files.
inline bool become_namespace_root(uid_t outside_uid, gid_t outside_gid)
{
    auto const write = [](char const* file, std::string const& text) {
        int const fd = ::open(file, O_WRONLY);
        if (fd < 0) return false;
        bool const ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        ::close(fd);
        return ok;
    };
    return write("/proc/self/uid_map", "0 " + std::to_string(outside_uid) + " 1\n")
           && write("/proc/self/setgroups", "deny")
           && write("/proc/self/gid_map", "0 " + std::to_string(outside_gid) + " 1\n");
}

// One request to the kernel's route socket: a header, a fixed body and attributes, some nested.
class netlink_request
{
public:
    template <typename Body>
    netlink_request(std::uint16_t type, std::uint16_t flags, Body const& body)
    {
        nlmsghdr header{};
        header.nlmsg_type = type;
        header.nlmsg_flags = std::uint16_t(NLM_F_REQUEST | NLM_F_ACK | flags);
        append(&header, sizeof(header));
        append(&body, sizeof(body));
    }

    void attribute(std::uint16_t type, void const* payload, std::size_t size)
    {
        rtattr a{std::uint16_t(RTA_LENGTH(size)), type};
        append(&a, sizeof(a));
        append(payload, size);
    }
    void attribute(std::uint16_t type, std::string const& text) { attribute(type, text.c_str(), text.size() + 1); }
    template <typename T>
    void attribute_value(std::uint16_t type, T const& value)
    {
        attribute(type, &value, sizeof(value));
    }
    // Starts an attribute whose payload is what is appended until the matching end_nested.
    void begin_nested(std::uint16_t type)
    {
        m_open.push_back(m_bytes.size());
        attribute(type, nullptr, 0);
    }
    void end_nested()
    {
        std::uint16_t const length = std::uint16_t(m_bytes.size() - m_open.back());
        std::memcpy(m_bytes.data() + m_open.back(), &length, sizeof(length));
        m_open.pop_back();
    }
    // Raw bytes inside the current attribute, such as the link header of a veth peer.
    template <typename T>
    void raw(T const& value)
    {
        append(&value, sizeof(value));
    }

    // The whole message, its length filled in; tests also build the kernel's dumps with it.
    std::string bytes() const
    {
        std::string bytes(m_bytes.begin(), m_bytes.end());
        std::uint32_t const length = std::uint32_t(bytes.size());
        std::memcpy(bytes.data(), &length, sizeof(length));
        return bytes;
    }

    // Sends the request and waits for the kernel's acknowledgement; true when it agreed.
    bool send() const
    {
        std::string const bytes = this->bytes();
        int const fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) return false;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        bool ok = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel))
                  == ssize_t(bytes.size());
        // The acknowledgement carries the kernel's answer.
        char reply[1024];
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

private:
    void append(void const* data, std::size_t size)
    {
        auto const* p = static_cast<char const*>(data);
        m_bytes.insert(m_bytes.end(), p, p + size);
        m_bytes.resize(NLMSG_ALIGN(m_bytes.size()), '\0');
    }

    std::vector<char> m_bytes;
    std::vector<std::size_t> m_open;
};

// Adds (or removes) address/prefix on the device, as `ip addr add` would; true when the kernel
// agreed.
inline bool change_address(char const* device, char const* text, int prefix, bool add)
{
    auto const a = boost::asio::ip::make_address(text);
    ifaddrmsg body{};
    body.ifa_family = a.is_v4() ? AF_INET : AF_INET6;
    body.ifa_prefixlen = std::uint8_t(prefix);
    body.ifa_index = ::if_nametoindex(device);
    // No duplicate-address detection, so that an IPv6 address is usable at once.
    body.ifa_flags = IFA_F_NODAD;
    netlink_request r(add ? RTM_NEWADDR : RTM_DELADDR, add ? NLM_F_CREATE | NLM_F_EXCL : 0, body);
    if (a.is_v4())
    {
        auto const bytes = a.to_v4().to_bytes();
        r.attribute(IFA_LOCAL, bytes.data(), bytes.size());
        r.attribute(IFA_ADDRESS, bytes.data(), bytes.size());
    }
    else
    {
        auto const bytes = a.to_v6().to_bytes();
        r.attribute(IFA_ADDRESS, bytes.data(), bytes.size());
    }
    return r.send();
}

// Adds (or removes) namespace_test_address/24 on the loopback device.
inline bool change_loopback_address(bool add) { return change_address("lo", namespace_test_address, 24, add); }

// Makes a link of the kind ("veth", "bridge"); a veth's other end is named peer.
inline bool add_link(char const* name, char const* kind, char const* peer = nullptr)
{
    netlink_request r(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, ifinfomsg{});
    r.attribute(IFLA_IFNAME, std::string(name));
    r.begin_nested(IFLA_LINKINFO);
    r.attribute(IFLA_INFO_KIND, std::string(kind));
    if (peer != nullptr)
    {
        r.begin_nested(IFLA_INFO_DATA);
        r.begin_nested(VETH_INFO_PEER);
        r.raw(ifinfomsg{});
        r.attribute(IFLA_IFNAME, std::string(peer));
        r.end_nested();
        r.end_nested();
    }
    r.end_nested();
    return r.send();
}

// Brings the device up, and puts it under a bridge when one is named.
inline bool set_link_up(char const* name, char const* bridge = nullptr)
{
    ifinfomsg body{};
    body.ifi_index = int(::if_nametoindex(name));
    body.ifi_flags = IFF_UP;
    body.ifi_change = IFF_UP;
    netlink_request r(RTM_NEWLINK, 0, body);
    if (bridge != nullptr) r.attribute_value(IFLA_MASTER, std::uint32_t(::if_nametoindex(bridge)));
    return r.send();
}

// Adds a main-table route to destination/prefix through gateway on the device.
inline bool add_route(char const* device, char const* destination, int prefix, char const* gateway)
{
    auto const d = boost::asio::ip::make_address(destination);
    auto const g = boost::asio::ip::make_address(gateway);
    rtmsg body{};
    body.rtm_family = d.is_v4() ? AF_INET : AF_INET6;
    body.rtm_dst_len = std::uint8_t(prefix);
    body.rtm_table = RT_TABLE_MAIN;
    body.rtm_protocol = RTPROT_STATIC;
    body.rtm_scope = RT_SCOPE_UNIVERSE;
    body.rtm_type = RTN_UNICAST;
    netlink_request r(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, body);
    auto add_address = [&](std::uint16_t type, boost::asio::ip::address const& a) {
        if (a.is_v4())
        {
            auto const bytes = a.to_v4().to_bytes();
            r.attribute(type, bytes.data(), bytes.size());
        }
        else
        {
            auto const bytes = a.to_v6().to_bytes();
            r.attribute(type, bytes.data(), bytes.size());
        }
    };
    if (prefix > 0) add_address(RTA_DST, d);
    add_address(RTA_GATEWAY, g);
    r.attribute_value(RTA_OIF, std::uint32_t(::if_nametoindex(device)));
    return r.send();
}

// The two ends of the link run_on_private_link makes: the client's and the gateway's.
inline constexpr char const* private_link_client = "10.77.0.1";
inline constexpr char const* private_link_gateway = "10.77.0.2";

// Runs body on a thread of its own in a new network namespace holding only loopback and a veth
// pair: "client0" with private_link_client/24 and "gateway0" with private_link_gateway/24, the
// default route through the gateway, so that multicast has a way out. Threads body starts stay
// in the namespace; the test program's other threads never enter it. An empty result is success;
// nullopt when no namespace can be made here.
inline std::optional<std::string> run_on_private_link(std::function<void()> const& body)
{
    std::optional<std::string> result;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        bool const ok = set_link_up("lo") && add_link("client0", "veth", "gateway0")
                        && change_address("client0", private_link_client, 24, true)
                        && change_address("gateway0", private_link_gateway, 24, true) && set_link_up("client0")
                        && set_link_up("gateway0") && add_route("client0", "0.0.0.0", 0, private_link_gateway);
        if (!ok)
        {
            result = "the private link could not be set up";
            return;
        }
        body();
        result = "";
    });
    t.join();
    return result;
}

} // namespace quillon::test
