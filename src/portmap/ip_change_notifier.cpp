// The address-change notifier over a netlink route socket that listens to the address groups.
#include "quillon/aux/ip_change_notifier.hpp"

#include "quillon/aux/netlink_messages.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace quillon::aux {

namespace {

using boost::asio::posix::stream_descriptor;
namespace asio_error = boost::asio::error;

// Address messages are small; a datagram cut short still tells us that something changed.
constexpr std::size_t netlink_buffer_size = 8192;

void call_all(std::vector<ip_change_notifier::handler_type>& waiting, error_code const& ec)
{
    // Taken out first: a handler that waits again waits for the next change.
    std::vector<ip_change_notifier::handler_type> handlers;
    handlers.swap(waiting);
    for (auto& h : handlers) h(ec);
}

// An open, bound route socket subscribed to IPv4 and IPv6 address changes, or -1.
int open_route_socket()
{
    int const fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&local), sizeof(local)) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

class netlink_ip_change_notifier final : public ip_change_notifier
{
public:
    netlink_ip_change_notifier(boost::asio::io_context& ioc, int fd) : m_state(std::make_shared<state>(ioc, fd))
    {
        arm(m_state);
    }

    ~netlink_ip_change_notifier() override
    {
        // The pending wait completes after we are gone; it holds the state only weakly.
        error_code ignore;
        m_state->socket.close(ignore);
    }

    void async_wait(handler_type handler) override
    {
        if (m_state->failed)
        {
            handler(m_state->failed);
            return;
        }
        m_state->handlers.push_back(std::move(handler));
    }

    void cancel() override { call_all(m_state->handlers, asio_error::operation_aborted); }

private:
    struct state
    {
        state(boost::asio::io_context& ioc, int fd) : socket(ioc, fd) {}
        stream_descriptor socket;
        std::vector<handler_type> handlers;
        // Set once reading failed for good; later waits complete with it at once.
        error_code failed;
        std::array<char, netlink_buffer_size> buffer;
    };

    // The socket is read from creation on, so that a change nobody waits for is lost rather than
    // delivered late.
    static void arm(std::shared_ptr<state> const& s)
    {
        s->socket.async_wait(stream_descriptor::wait_read, [w = std::weak_ptr<state>(s)](error_code const& ec) {
            if (auto s = w.lock()) on_readable(s, ec);
        });
    }

    static void on_readable(std::shared_ptr<state> const& s, error_code const& ec)
    {
        if (ec == asio_error::operation_aborted) return;
        error_code read_error = ec;
        bool changed = false;
        while (!read_error)
        {
            sockaddr_nl from{};
            socklen_t from_size = sizeof(from);
            ssize_t const n = ::recvfrom(s->socket.native_handle(), s->buffer.data(), s->buffer.size(),
                                         MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_size);
            if (n < 0)
            {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                // The socket's queue overflowed: changes were lost, so assume one happened.
                if (errno == ENOBUFS)
                {
                    changed = true;
                    continue;
                }
                read_error.assign(errno, boost::system::system_category());
                break;
            }
            // Only the kernel speaks for the addresses; any process may send to our port.
            if (from_size < sizeof(from) || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
            if (std::size_t(n) > s->buffer.size() || reports_address_change({s->buffer.data(), std::size_t(n)}))
                changed = true;
        }

        if (read_error)
        {
            s->failed = read_error;
            error_code ignore;
            s->socket.close(ignore);
            call_all(s->handlers, read_error);
            return;
        }
        arm(s);
        if (changed) call_all(s->handlers, error_code());
    }

    std::shared_ptr<state> m_state;
};

// Without a route socket there is nothing to listen to.
class unsupported_ip_change_notifier final : public ip_change_notifier
{
public:
    void async_wait(handler_type handler) override { handler(make_error_code(boost::system::errc::not_supported)); }
    void cancel() override {}
};

} // namespace

std::unique_ptr<ip_change_notifier> create_ip_change_notifier(boost::asio::io_context& ioc)
{
    int const fd = open_route_socket();
    if (fd < 0) return std::make_unique<unsupported_ip_change_notifier>();
    return std::make_unique<netlink_ip_change_notifier>(ioc, fd);
}

bool reports_address_change(std::span<char const> datagram)
{
    bool change = false;
    for_each_netlink_message(datagram, [&](std::uint16_t type, std::span<char const> body) {
        ifaddrmsg message;
        if ((type == RTM_NEWADDR || type == RTM_DELADDR) && read_netlink_header(body, message))
            change = message.ifa_family == AF_INET || message.ifa_family == AF_INET6;
        return !change;
    });
    return change;
}

} // namespace quillon::aux
