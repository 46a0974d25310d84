// A route-socket dump: one request, then datagrams up to the end marker.
#include "quillon/aux/netlink_dump.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quillon/aux/netlink_messages.hpp"

namespace quillon::aux {

namespace {

// The kernel sends dumps in datagrams of at most a page or so; this holds any of them whole.
constexpr std::size_t datagram_room = 32768;

error_code last_system_error() { return error_code(errno, boost::system::system_category()); }

struct fd_closer
{
    int fd;
    ~fd_closer() { ::close(fd); }
};

} // namespace

std::vector<char> netlink_dump(std::uint16_t type, error_code& ec)
{
    ec.clear();
    std::vector<char> dump;
    int const fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
    {
        ec = last_system_error();
        return dump;
    }
    fd_closer const closer{fd};

    struct
    {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.rtgen_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr const*>(&kernel), sizeof(kernel)) < 0)
    {
        ec = last_system_error();
        return dump;
    }

    auto buffer = std::make_unique<char[]>(datagram_room);
    for (;;)
    {
        sockaddr_nl from{};
        socklen_t from_size = sizeof(from);
        ssize_t const n =
            ::recvfrom(fd, buffer.get(), datagram_room, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n < 0)
        {
            if (errno == EINTR) continue;
            ec = last_system_error();
            dump.clear();
            return dump;
        }
        // Only the kernel answers; any process may send to our port.
        if (from.nl_pid != 0) continue;
        if (std::size_t(n) > datagram_room)
        {
            ec = make_error_code(boost::system::errc::message_size);
            dump.clear();
            return dump;
        }
        std::span<char const> const datagram(buffer.get(), std::size_t(n));
        bool failed = false;
        bool const done =
            for_each_netlink_message(datagram, [&](std::uint16_t message_type, std::span<char const> body) {
                if (message_type != NLMSG_ERROR) return true;
                // An error message ends the dump; error 0 is a bare acknowledgement.
                nlmsgerr e;
                failed = true;
                if (read_netlink_header(body, e) && e.error != 0)
                    ec = error_code(-e.error, boost::system::system_category());
                return false;
            });
        if (ec)
        {
            dump.clear();
            return dump;
        }
        // Messages are padded to four bytes, so one datagram's may follow another's.
        dump.resize(NLMSG_ALIGN(dump.size()));
        dump.insert(dump.end(), datagram.begin(), datagram.end());
        if (done || failed) break;
    }
    return dump;
}

} // namespace quillon::aux
