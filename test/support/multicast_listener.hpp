// A member of an IPv4 multicast group that reads each datagram with the time-to-live it arrived
// with, for tests of what a sender set on its socket.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

namespace quillon::test {

struct multicast_datagram
{
    std::string bytes;
    boost::asio::ip::udp::endpoint sender;
    int ttl = -1;
};

class multicast_listener
{
public:
    // Bound to the group's port with SO_REUSEADDR, beside whatever else listens there, and joined
    // on the interface that holds interface_address. valid() tells whether all of it worked.
    multicast_listener(char const* group, int port, char const* interface_address)
        : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        if (m_fd < 0) return;
        int const on = 1;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(std::uint16_t(port));
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = htonl(boost::asio::ip::make_address_v4(group).to_uint());
        membership.imr_interface.s_addr = htonl(boost::asio::ip::make_address_v4(interface_address).to_uint());
        m_valid = ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0
                  && ::bind(m_fd, reinterpret_cast<sockaddr const*>(&any), sizeof(any)) == 0
                  && ::setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0
                  && ::setsockopt(m_fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on)) == 0;
    }
    ~multicast_listener()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    multicast_listener(multicast_listener const&) = delete;
    multicast_listener& operator=(multicast_listener const&) = delete;

    bool valid() const noexcept { return m_valid; }

    // The first datagram for which wanted(datagram) holds, within the limit; nullopt when none came.
    template <typename Wanted>
    std::optional<multicast_datagram> receive(Wanted wanted, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        for (auto left = limit; left.count() > 0;
             left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))
        {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            std::optional<multicast_datagram> d = read();
            if (d && wanted(*d)) return d;
        }
        return std::nullopt;
    }

private:
    std::optional<multicast_datagram> read()
    {
        std::array<char, 1500> buffer{};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
        sockaddr_in from{};
        iovec io{buffer.data(), buffer.size()};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof(from);
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control.data();
        m.msg_controllen = control.size();
        ssize_t const n = ::recvmsg(m_fd, &m, 0);
        if (n < 0) return std::nullopt;
        multicast_datagram d;
        d.bytes.assign(buffer.data(), std::size_t(n));
        d.sender = {boost::asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port)};
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&d.ttl, CMSG_DATA(c), sizeof(int));
        return d;
    }

    int m_fd;
    bool m_valid = false;
};

} // namespace quillon::test
