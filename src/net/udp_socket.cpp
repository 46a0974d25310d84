// Reading and sending datagrams, directly or wrapped for a SOCKS5 relay, under the proxy rules.
#include "quillon/aux/udp_socket.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "quillon/aux/socks5_association.hpp"
#include "quillon/aux/socks5_relay_header.hpp"
#include "quillon/aux/utp_packet.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

using boost::asio::ip::udp;
namespace asio_error = boost::asio::error;

using mtu_discover_option = boost::asio::detail::socket_option::integer<IPPROTO_IP, IP_MTU_DISCOVER>;
using receive_offload_option = boost::asio::detail::socket_option::integer<SOL_UDP, UDP_GRO>;

error_code bad_file_descriptor() { return make_error_code(boost::system::errc::bad_file_descriptor); }
error_code permission_denied() { return make_error_code(boost::system::errc::permission_denied); }

// A control message holding one T, aligned as the headers in it must be.
template <typename T>
struct alignas(cmsghdr) control_block
{
    char bytes[CMSG_SPACE(sizeof(T))];
};

bool ends_read(error_code const& ec)
{
    return ec == asio_error::would_block || ec == asio_error::try_again || ec == asio_error::operation_aborted
           || ec == asio_error::bad_descriptor;
}

} // namespace

bool is_would_block(error_code const& ec) noexcept
{
    return ec == asio_error::would_block || ec == asio_error::try_again;
}

struct udp_socket::receive_slots
{
    receive_slots()
    {
        for (std::size_t i = 0; i < headers.size(); ++i)
        {
            vectors[i] = iovec{buffers[i].data(), buffers[i].size()};
            headers[i] = mmsghdr{};
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            headers[i].msg_hdr.msg_name = &senders[i];
        }
    }

    // Nothing received is left to hand on.
    void forget() noexcept
    {
        received = next_slot = 0;
        next_offset = 0;
    }

    // Before each receive: the kernel shrinks the lengths to what it filled.
    void prepare(unsigned count)
    {
        for (unsigned i = 0; i < count; ++i)
        {
            msghdr& m = headers[i].msg_hdr;
            m.msg_namelen = sizeof(sockaddr_storage);
            m.msg_control = controls[i].bytes;
            m.msg_controllen = sizeof(controls[i].bytes);
        }
    }

    // The size of the datagrams the kernel coalesced into slot i (receive offload), or 0 when the
    // slot holds one datagram.
    std::size_t segment_size(std::size_t i)
    {
        msghdr& m = headers[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
        {
            if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof(size));
            return size > 0 ? std::size_t(size) : 0;
        }
        return 0;
    }

    std::array<mmsghdr, max_read_batch> headers;
    std::array<iovec, max_read_batch> vectors;
    std::array<sockaddr_storage, max_read_batch> senders;
    // Room for the segment size of a coalesced run.
    std::array<control_block<int>, max_read_batch> controls;
    // Left uninitialised: the pages of a slot cost memory only once a datagram reaches them.
    std::array<std::array<char, receive_buffer_size>, max_read_batch> buffers;

    // What the last receive filled and how far read has handed it on.
    unsigned received = 0;
    unsigned next_slot = 0;
    std::size_t next_offset = 0;
};

struct udp_socket::send_slots
{
    // A segmentation-offload send carries at most this many datagrams, and at most this many bytes
    // so that the whole stays one UDP datagram's size.
    static constexpr std::size_t max_segments = 64;
    static constexpr std::size_t max_segmented_bytes = 65000;

    std::array<mmsghdr, max_send_batch> headers;
    std::array<iovec, max_send_batch> vectors;
    // Each holds the segment size of a run.
    std::array<control_block<std::uint16_t>, max_send_batch> controls;
};

udp_socket::udp_socket(boost::asio::io_context& ioc, listen_socket_handle listen_socket)
    : m_socket(ioc), m_ioc(ioc), m_slots(new receive_slots), m_listen_socket(std::move(listen_socket))
{}

udp_socket::~udp_socket()
{
    if (m_socks5) m_socks5->close();
}

void udp_socket::open(udp const& protocol, error_code& ec)
{
    m_closed = false;
    if (m_socket.is_open())
    {
        m_socket.close(ec);
        ec.clear();
    }
    m_socket.open(protocol, ec);
    if (ec) return;
    error_code ignore;
    if (protocol == udp::v6()) m_socket.set_option(boost::asio::ip::v6_only(true), ignore);
    // Reads and sends never wait, bound or not.
    m_socket.non_blocking(true, ignore);
    // Runs of datagrams from one sender may arrive as one buffer, cut apart again by read: one
    // wake-up and one copy per run instead of per datagram. Kernels without it deliver them singly.
    m_socket.set_option(receive_offload_option(1), ignore);
    m_slots->forget();
}

void udp_socket::bind(udp::endpoint const& ep, error_code& ec)
{
    if (!m_socket.is_open())
    {
        open(ep.protocol(), ec);
        if (ec) return;
    }
    m_socket.bind(ep, ec);
    if (ec) return;
    m_socket.non_blocking(true, ec);
    if (ec) return;
    error_code local_error;
    auto const local = m_socket.local_endpoint(local_error);
    m_bound_port = local_error ? ep.port() : local.port();
}

void udp_socket::close()
{
    error_code ignore;
    m_socket.close(ignore);
    if (m_socks5)
    {
        m_socks5->close();
        m_socks5.reset();
    }
    m_slots->forget();
    m_closed = true;
}

void udp_socket::raise_buffers_for_utp(bool send, bool receive, error_code& ec)
{
    // The system counts a datagram's whole kernel buffer, about twice a loopback datagram's bytes:
    // four windows hold one window of datagrams with room to spare. Linux doubles what is asked.
    constexpr int wanted = int(4 * utp_receive_window);
    auto const raise = [&](auto option) {
        m_socket.get_option(option, ec);
        if (ec || option.value() >= wanted) return;
        m_socket.set_option(decltype(option)(wanted), ec);
    };
    if (send) raise(boost::asio::socket_base::send_buffer_size());
    if (ec) return;
    if (receive) raise(boost::asio::socket_base::receive_buffer_size());
}

bool udp_socket::is_proxied(udp_send_flags_t flags) const noexcept
{
    if (m_proxy_settings.type == settings_pack::none) return false;
    bool const peer = bool(flags & udp_send_flags::peer_connection);
    bool const tracker = bool(flags & udp_send_flags::tracker_connection);
    // Traffic of neither kind (the DHT) always goes through the proxy.
    return (peer && m_proxy_settings.proxy_peer_connections) || (tracker && m_proxy_settings.proxy_tracker_connections)
           || (!peer && !tracker);
}

bool udp_socket::relay_active() const noexcept { return m_socks5 && m_socks5->active(); }

int udp_socket::read(std::span<packet> packets, error_code& ec)
{
    if (packets.empty()) return 0;
    packets = packets.first(std::min<std::size_t>(packets.size(), max_read_batch));
    ec.clear();
    int const pending = take_received(packets);
    if (pending > 0) return pending;
    receive_slots& slots = *m_slots;
    auto const batch = unsigned(packets.size());
    for (;;)
    {
        slots.prepare(batch);
        int const received = ::recvmmsg(m_socket.native_handle(), slots.headers.data(), batch, MSG_DONTWAIT, nullptr);
        if (received < 0)
        {
            ec.assign(errno, boost::system::system_category());
            if (ends_read(ec)) return 0;
            if (ec == asio_error::interrupted) continue;
            // Errors about direct traffic mean nothing while everything should go through a proxy.
            if (m_proxy_settings.type != settings_pack::none) continue;
            packets[0] = packet{{}, {}, {}, ec};
            return 1;
        }
        ec.clear();
        if (received == 0) return 0;
        slots.forget();
        slots.received = unsigned(received);
        int const filled = take_received(packets);
        if (filled > 0) return filled;
    }
}

int udp_socket::take_received(std::span<packet> packets)
{
    receive_slots& slots = *m_slots;
    std::size_t filled = 0;
    while (slots.next_slot < slots.received && filled < packets.size())
    {
        std::size_t const i = slots.next_slot;
        msghdr const& m = slots.headers[i].msg_hdr;
        udp::endpoint from;
        // A datagram longer than its slot is dropped rather than handed on cut, and so is a run
        // whose segment size did not fit.
        if ((m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || m.msg_namelen > from.capacity())
        {
            ++slots.next_slot;
            continue;
        }
        std::memcpy(from.data(), m.msg_name, m.msg_namelen);
        from.resize(m.msg_namelen);
        std::size_t const length = slots.headers[i].msg_len;
        std::size_t const segment = slots.segment_size(i);
        std::size_t const step = segment == 0 ? length : segment;
        // The slot's datagrams from where the last read stopped; an empty datagram is one too.
        do {
            std::size_t const size = std::min(step, length - slots.next_offset);
            std::span<char const> const data(slots.buffers[i].data() + slots.next_offset, size);
            slots.next_offset += size;
            if (accept(data, from, packets[filled])) ++filled;
        } while (slots.next_offset < length && filled < packets.size());
        if (slots.next_offset < length) break;
        ++slots.next_slot;
        slots.next_offset = 0;
    }
    return int(filled);
}

bool udp_socket::accept(std::span<char const> data, udp::endpoint const& from, packet& p)
{
    if (relay_active())
    {
        if (from != m_socks5->relay_endpoint()) return false;
        relayed_datagram r;
        if (!unwrap_relay_datagram(data, from, r)) return false;
        p = packet{r.payload, r.from, r.hostname, {}};
        return true;
    }
    // With everything to be proxied and no relay up, direct datagrams are not ours to take.
    if (m_proxy_settings.type != settings_pack::none && m_proxy_settings.proxy_peer_connections
        && m_proxy_settings.proxy_tracker_connections)
        return false;
    p = packet{data, from, {}, {}};
    return true;
}

void udp_socket::send_to(udp::endpoint const& to, std::span<boost::asio::const_buffer const> buffers,
                         bool dont_fragment, error_code& ec)
{
    // Path-MTU discovery forced for this one datagram sets don't-fragment; the old mode comes back after.
    mtu_discover_option previous;
    bool restore = false;
    if (dont_fragment)
    {
        error_code option_error;
        m_socket.get_option(previous, option_error);
        if (!option_error) m_socket.set_option(mtu_discover_option(IP_PMTUDISC_DO), option_error);
        restore = !option_error;
    }
    m_socket.send_to(buffers, to, 0, ec);
    if (restore)
    {
        error_code ignore;
        m_socket.set_option(previous, ignore);
    }
}

void udp_socket::send_through_relay(std::span<char const> header, std::span<char const> payload, bool dont_fragment,
                                    error_code& ec)
{
    // Gathered, so that the payload is not copied.
    std::array<boost::asio::const_buffer, 2> const buffers{boost::asio::buffer(header.data(), header.size()),
                                                           boost::asio::buffer(payload.data(), payload.size())};
    send_to(m_socks5->relay_endpoint(), buffers, dont_fragment, ec);
}

void udp_socket::send(udp::endpoint const& destination, std::span<char const> payload, error_code& ec,
                      udp_send_flags_t flags)
{
    if (m_closed)
    {
        ec = bad_file_descriptor();
        return;
    }
    bool const dont_fragment = bool(flags & udp_send_flags::dont_fragment) && destination.address().is_v4();
    if (is_proxied(flags))
    {
        if (!relay_active())
        {
            ec = permission_denied();
            return;
        }
        char header[max_relay_header_size];
        std::size_t const size = write_relay_header(header, destination);
        send_through_relay({header, size}, payload, dont_fragment, ec);
        return;
    }
    std::array<boost::asio::const_buffer, 1> const buffers{boost::asio::buffer(payload.data(), payload.size())};
    send_to(destination, buffers, dont_fragment, ec);
}

int udp_socket::send_batch(udp::endpoint const& destination, std::span<std::span<char const> const> datagrams,
                           error_code& ec, udp_send_flags_t flags)
{
    ec.clear();
    if (m_closed)
    {
        ec = bad_file_descriptor();
        return 0;
    }
    if (is_proxied(flags) || bool(flags & udp_send_flags::dont_fragment))
    {
        int sent = 0;
        for (std::span<char const> const d : datagrams)
        {
            send(destination, d, ec, flags);
            if (ec) break;
            ++sent;
        }
        return sent;
    }

    if (!m_send_slots) m_send_slots = std::make_unique<send_slots>();
    send_slots& slots = *m_send_slots;
    // A run the kernel refused as one segmented send goes again as separate datagrams.
    bool segment = m_segmentation_offload;
    std::size_t done = 0;
    while (done < datagrams.size())
    {
        // One message per run of equal sizes (the last of a run may be shorter), or per datagram.
        std::array<unsigned, max_send_batch> counts;
        unsigned messages = 0;
        bool segmented = false;
        std::size_t next = done;
        for (std::size_t vector = 0; next < datagrams.size() && vector < slots.vectors.size(); ++messages)
        {
            msghdr& m = slots.headers[messages].msg_hdr;
            m = msghdr{};
            m.msg_name = const_cast<void*>(static_cast<void const*>(destination.data()));
            m.msg_namelen = socklen_t(destination.size());
            m.msg_iov = &slots.vectors[vector];
            std::size_t const size = datagrams[next].size();
            std::size_t bytes = 0;
            unsigned count = 0;
            for (;;)
            {
                std::span<char const> const d = datagrams[next];
                slots.vectors[vector++] = iovec{const_cast<char*>(d.data()), d.size()};
                bytes += d.size();
                ++count;
                ++next;
                if (!segment || size == 0 || d.size() < size || next == datagrams.size()
                    || vector == slots.vectors.size() || count == send_slots::max_segments
                    || datagrams[next].size() > size
                    || bytes + datagrams[next].size() > send_slots::max_segmented_bytes)
                    break;
            }
            m.msg_iovlen = count;
            counts[messages] = count;
            if (count > 1)
            {
                segmented = true;
                m.msg_control = slots.controls[messages].bytes;
                m.msg_controllen = sizeof(slots.controls[messages].bytes);
                cmsghdr* c = CMSG_FIRSTHDR(&m);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                auto const segment_size = static_cast<std::uint16_t>(size);
                std::memcpy(CMSG_DATA(c), &segment_size, sizeof(segment_size));
            }
        }

        int const sent = ::sendmmsg(m_socket.native_handle(), slots.headers.data(), messages, MSG_DONTWAIT);
        if (sent < 0)
        {
            int const error = errno;
            if (error == EINTR) continue;
            if (segmented && !is_would_block(error_code(error, boost::system::system_category())))
            {
                // No offload on this system or for this route (a segment above the device's MTU):
                // the same datagrams go again one by one.
                if (error == ENOPROTOOPT || error == EOPNOTSUPP || error == EIO) m_segmentation_offload = false;
                segment = false;
                continue;
            }
            ec.assign(error, boost::system::system_category());
            break;
        }
        if (sent == 0)
        {
            ec = asio_error::would_block;
            break;
        }
        for (int i = 0; i < sent; ++i) done += counts[std::size_t(i)];
        // A short count means the next message failed; the next call reports why.
    }
    return int(done);
}

void udp_socket::send_hostname(char const* host, int port, std::span<char const> payload, error_code& ec,
                               udp_send_flags_t flags)
{
    if (m_closed)
    {
        ec = bad_file_descriptor();
        return;
    }
    if (is_proxied(flags))
    {
        if (!relay_active())
        {
            ec = permission_denied();
            return;
        }
        error_code local_error;
        bool const dont_fragment =
            bool(flags & udp_send_flags::dont_fragment) && m_socket.local_endpoint(local_error).address().is_v4();
        char header[max_relay_header_size];
        std::size_t const size = write_relay_header(header, host, port);
        send_through_relay({header, size}, payload, dont_fragment, ec);
        return;
    }
    address const target = boost::asio::ip::make_address(host, ec);
    if (ec) return;
    send(udp::endpoint(target, std::uint16_t(port)), payload, ec, flags);
}

void udp_socket::set_proxy_settings(proxy_settings const& settings, alert_manager& alerts, resolver_interface& resolver,
                                    bool send_local_endpoint)
{
    if (m_socks5)
    {
        m_socks5->close();
        m_socks5.reset();
    }
    m_proxy_settings = settings;
    m_proxy_settings.username.resize(std::min<std::size_t>(m_proxy_settings.username.size(), 255));
    m_proxy_settings.password.resize(std::min<std::size_t>(m_proxy_settings.password.size(), 255));
    if (m_closed) return;
    if (settings.type == settings_pack::socks5 || settings.type == settings_pack::socks5_pw)
    {
        m_socks5 = std::make_shared<socks5>(m_ioc, m_listen_socket, alerts, resolver, send_local_endpoint);
        m_socks5->start(m_proxy_settings);
    }
}

} // namespace quillon::aux
