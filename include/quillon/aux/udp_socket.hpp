// The UDP socket of a listen socket: synchronous reads and sends on the network thread, directly
// or through a SOCKS5 relay.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quillon/aux/allocating_handler.hpp"
#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/aux/proxy_settings.hpp"
#include "quillon/aux/udp_send_flags.hpp"
#include "quillon/error_code.hpp"

namespace quillon::aux {

class alert_manager;
class resolver_interface;
class socks5;

class udp_socket
{
public:
    using udp = boost::asio::ip::udp;

    // One received datagram. data and hostname point into the socket's receive buffer and are
    // valid until the next read.
    struct packet
    {
        std::span<char const> data;
        udp::endpoint from;
        // For a relayed datagram whose header names a host rather than an address.
        std::string_view hostname;
        error_code error;
    };

    // Each receive slot is big enough for any datagram, so that none is ever cut.
    static constexpr std::size_t receive_buffer_size = 65536;
    // At most this many datagrams are taken from the system per read.
    static constexpr int max_read_batch = 50;
    // At most this many datagrams go to the system per call of send_batch's loop.
    static constexpr int max_send_batch = 64;

    udp_socket(boost::asio::io_context& ioc, listen_socket_handle listen_socket);
    ~udp_socket();
    udp_socket(udp_socket const&) = delete;
    udp_socket& operator=(udp_socket const&) = delete;

    void open(udp const& protocol, error_code& ec);
    // Opens the socket for the endpoint's family first when needed; non-blocking once bound.
    void bind(udp::endpoint const& ep, error_code& ec);
    int local_port() const noexcept { return m_bound_port; }
    udp::endpoint local_endpoint(error_code& ec) const { return m_socket.local_endpoint(ec); }
    void close();
    bool is_closed() const noexcept { return m_closed; }

    // Fills packets from the front with at most max_read_batch datagrams without waiting, and
    // returns their number: what the last receive left, else one receive's batch, a run the kernel
    // coalesced cut into its datagrams. ec holds the receive error (would_block once drained). A
    // failed receive fills one packet carrying its error. Datagrams the proxy rules drop are skipped
    // within the call. The packets point into the socket's slots until the next read.
    int read(std::span<packet> packets, error_code& ec);
    // Fails with bad file descriptor when closed, with permission denied when the proxy rules
    // want a relay and none is up; nothing is queued.
    void send(udp::endpoint const& destination, std::span<char const> payload, error_code& ec, udp_send_flags_t flags);
    // Sends the datagrams in order to one destination in as few system calls as the system allows:
    // runs of equal size as one segmentation-offload send where the kernel has it, the rest
    // through sendmmsg. Returns how many went out; ec holds what stopped the rest (would_block
    // when the send buffer is full). Through a relay each goes out alone.
    int send_batch(udp::endpoint const& destination, std::span<std::span<char const> const> datagrams, error_code& ec,
                   udp_send_flags_t flags);
    // Without a relay the host must be an IP literal: no lookup happens here.
    void send_hostname(char const* host, int port, std::span<char const> payload, error_code& ec,
                       udp_send_flags_t flags);

    // Replaces the SOCKS5 association; a new one is started only on an open socket with a SOCKS5 type.
    void set_proxy_settings(proxy_settings const& settings, alert_manager& alerts, resolver_interface& resolver,
                            bool send_local_endpoint);
    proxy_settings const& get_proxy_settings() const noexcept { return m_proxy_settings; }

    // The session reads once the socket is readable, and sends again once it is writable.
    template <typename Handler>
    void async_wait(udp::socket::wait_type what, Handler&& handler)
    {
        m_socket.async_wait(what, std::forward<Handler>(handler));
    }
    // Raises the system's send or receive buffer, never lowers it, to what uTP keeps in flight and
    // advertises: the system's default (about 200 KiB) overflows in bursts and drops datagrams.
    void raise_buffers_for_utp(bool send, bool receive, error_code& ec);
    // For the owner's options (buffer sizes, type of service).
    udp::socket& native_socket() noexcept { return m_socket; }

private:
    bool is_proxied(udp_send_flags_t flags) const noexcept;
    bool relay_active() const noexcept;
    // Sends header and payload as one datagram to the relay.
    void send_through_relay(std::span<char const> header, std::span<char const> payload, bool dont_fragment,
                            error_code& ec);
    void send_to(udp::endpoint const& to, std::span<boost::asio::const_buffer const> buffers, bool dont_fragment,
                 error_code& ec);
    // Fills packets with what the last receive left, cutting coalesced runs into their datagrams.
    int take_received(std::span<packet> packets);
    // Whether a received datagram is taken; when it is, it fills p.
    bool accept(std::span<char const> data, udp::endpoint const& from, packet& p);

    udp::socket m_socket;
    boost::asio::io_context& m_ioc;
    // The batch's message headers, sender addresses and buffers, made once with the socket.
    struct receive_slots;
    std::unique_ptr<receive_slots> m_slots;
    // The message headers, vectors and control blocks of a batch send, made on the first one.
    struct send_slots;
    std::unique_ptr<send_slots> m_send_slots;
    // Cleared once the kernel refuses UDP segmentation offload.
    bool m_segmentation_offload = true;
    listen_socket_handle m_listen_socket;
    std::uint16_t m_bound_port = 0;
    proxy_settings m_proxy_settings;
    std::shared_ptr<socks5> m_socks5;
    bool m_closed = true;
};

// The listen socket's UDP endpoint as the session keeps it.
struct session_udp_socket
{
    session_udp_socket(boost::asio::io_context& ioc, listen_socket_handle listen_socket)
        : sock(ioc, std::move(listen_socket))
    {}

    udp_socket sock;
    // The session waits for writability once a send would block.
    bool write_blocked = false;
    // Every read after the first is placed here, so re-arming allocates nothing.
    handler_storage<256> read_handler;
};

// The socket has no datagram to give, or no room to send one, just now.
bool is_would_block(error_code const& ec) noexcept;

} // namespace quillon::aux
