// The one stream type of every connection: TCP, the proxy streams, uTP, I2P, WebRTC, and TLS over
// TCP, SOCKS, HTTP and uTP. Each operation dispatches on the alternative held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quillon/aux/http_stream.hpp"
#include "quillon/aux/i2p_stream.hpp"
#include "quillon/aux/rtc_stream.hpp"
#include "quillon/aux/socks5_stream.hpp"
#include "quillon/aux/ssl_stream.hpp"
#include "quillon/aux/utp_stream.hpp"
#include "quillon/error_code.hpp"
#include "quillon/peer_class_type_filter.hpp"
#include "quillon/socket_type.hpp"

namespace quillon::aux {

class session_settings;
class utp_socket_impl;

using tcp_socket = boost::asio::ip::tcp::socket;

template <typename T>
inline constexpr bool is_ssl_stream = false;
template <typename Inner>
inline constexpr bool is_ssl_stream<ssl_stream<Inner>> = true;

class polymorphic_socket
{
public:
    using tcp = boost::asio::ip::tcp;
    // In the order of socket_type_t.
    using variant_type =
        std::variant<tcp_socket, socks5_stream, http_stream, utp_stream, i2p_stream, rtc_stream, ssl_stream<tcp_socket>,
                     ssl_stream<socks5_stream>, ssl_stream<http_stream>, ssl_stream<utp_stream>>;

    template <typename Stream, typename = std::enable_if_t<!std::is_same_v<std::decay_t<Stream>, polymorphic_socket>>>
    explicit polymorphic_socket(Stream&& s) : m_stream(std::in_place_type<std::decay_t<Stream>>, std::move(s))
    {}
    polymorphic_socket(polymorphic_socket&&) noexcept = default;
    // Destroys the held stream and moves the other's in; an exception on the way leaves this
    // socket valueless, and every operation then throws std::bad_variant_access.
    polymorphic_socket& operator=(polymorphic_socket&& other);

    std::size_t index() const noexcept { return m_stream.index(); }
    variant_type& stream() noexcept { return m_stream; }
    variant_type const& stream() const noexcept { return m_stream; }

    // Applies f to the held stream.
    template <typename F>
    decltype(auto) visit(F&& f)
    {
        return std::visit(std::forward<F>(f), m_stream);
    }
    template <typename F>
    decltype(auto) visit(F&& f) const
    {
        return std::visit(std::forward<F>(f), m_stream);
    }

    // Endpoints: a proxy stream's remote endpoint is its destination, not the proxy. Errors come
    // with the default endpoint 0.0.0.0 port 0; a moved-from TLS stream gives bad file descriptor.
    tcp::endpoint local_endpoint(error_code& ec) const;
    tcp::endpoint remote_endpoint(error_code& ec) const;
    // TLS adds 17408 bytes (a record's worth) to what lies beneath, also when that is 0.
    std::size_t available(error_code& ec) const;
    bool is_open() const;

    void open(tcp const& protocol, error_code& ec);
    void bind(tcp::endpoint const& ep, error_code& ec);
    void close(error_code& ec);
    void non_blocking(bool mode, error_code& ec);

    // Options act on the TCP layer; uTP and WebRTC ignore them and leave a read value as it was.
    void get_send_buffer_size(int& size, error_code& ec) const;
    void set_send_buffer_size(int size, error_code& ec);
    void get_receive_buffer_size(int& size, error_code& ec) const;
    void set_receive_buffer_size(int size, error_code& ec);
    void set_tos_option(int value, error_code& ec);
    void set_traffic_class_option(int value, error_code& ec);
    void set_no_delay(bool on, error_code& ec);

    // Received by a uTP stream from its peer; 0 for the other kinds.
    std::uint16_t get_close_reason() const;
    void set_close_reason(std::uint16_t code);
    utp_socket_impl* get_utp_impl() const;

    // Whether read_at_once can read: every kind but TLS, whose read may have to write (a key
    // update) and so meet a write already in flight.
    bool reads_at_once() const;
    // Takes what is waiting, once the TCP layer is non-blocking, and fails with would block rather
    // than wait when nothing is. TLS reads nothing and fails with operation not supported.
    template <typename Buffers>
    std::size_t read_at_once(Buffers const& buffers, error_code& ec)
    {
        return visit([&](auto& s) -> std::size_t {
            if constexpr (is_ssl_stream<std::decay_t<decltype(s)>>)
            {
                ec = boost::asio::error::operation_not_supported;
                return 0;
            }
            else
                return s.read_some(buffers, ec);
        });
    }

    template <typename Buffers, typename Handler>
    void async_read_some(Buffers const& buffers, Handler&& handler)
    {
        visit([&](auto& s) { s.async_read_some(buffers, std::forward<Handler>(handler)); });
    }

    template <typename Buffers, typename Handler>
    void async_write_some(Buffers const& buffers, Handler&& handler)
    {
        visit([&](auto& s) { s.async_write_some(buffers, std::forward<Handler>(handler)); });
    }

    // A TCP socket is opened for the endpoint's family first; a WebRTC stream is connected already
    // and calls handler before returning; TLS connects the inner stream, then shakes hands.
    template <typename Handler>
    void async_connect(tcp::endpoint const& ep, Handler&& handler)
    {
        visit([&](auto& s) {
            if constexpr (std::is_same_v<std::decay_t<decltype(s)>, rtc_stream>)
                handler(error_code());
            else
                connect_inner(s, ep, std::forward<Handler>(handler));
        });
    }

private:
    variant_type m_stream;
};

bool is_ssl(polymorphic_socket const& s);
bool is_utp(polymorphic_socket const* s);
bool is_i2p(polymorphic_socket const* s);
bool is_rtc(polymorphic_socket const* s);
socket_type_t socket_type_idx(polymorphic_socket const& s);
char const* socket_type_name(polymorphic_socket const& s);
// The kind the peer-class type filter knows the socket by: proxied TCP counts as TCP.
peer_class_type_filter::socket_type_t peer_class_kind(polymorphic_socket const& s);

// The server handshake of an incoming TLS connection (over TCP or uTP); any other kind throws
// std::bad_variant_access.
template <typename Handler>
void async_accept_handshake(polymorphic_socket& s, Handler&& handler)
{
    if (auto* t = std::get_if<ssl_stream<tcp_socket>>(&s.stream()))
        t->async_accept_handshake(std::forward<Handler>(handler));
    else
        std::get<ssl_stream<utp_stream>>(s.stream()).async_accept_handshake(std::forward<Handler>(handler));
}

// For a TLS socket: verify the server against host and send host as its server name. Other kinds
// are left alone and ec untouched.
void setup_ssl_hostname(polymorphic_socket& s, std::string const& host, error_code& ec);
// For a TLS socket: the server name indication only, no verification of the name; throws
// system_error when OpenSSL refuses it. Other kinds are left alone.
void set_sni_hostname(polymorphic_socket& s, std::string const& name);
// The TLS connection object of a TLS socket; null for other kinds and moved-from streams.
ssl::connection* ssl_native_handle(polymorphic_socket& s);

// Applies send_socket_buffer_size and recv_socket_buffer_size where they are not 0 and differ from
// the current size; a failed set puts the old size back and stops.
void set_socket_buffer_sizes(polymorphic_socket& s, session_settings const& settings, error_code& ec);

// Writes value's low byte, its two ECN bits clear (value & 0xfc), as the IPv4 type of service or
// the IPv6 traffic class, by the family of the local endpoint.
void set_traffic_class(polymorphic_socket& s, int value, error_code& ec);

// Ends a connection: TLS sends its close-notify first, for at most 3 seconds; every other kind is
// closed at once. holder keeps the socket's owner alive until the socket is closed.
void async_shutdown(polymorphic_socket& s, std::shared_ptr<void> holder);

} // namespace quillon::aux
