// The socket variant's operations that do not depend on a handler type.
#include "quillon/aux/polymorphic_socket.hpp"

#include <netinet/in.h>

#include <boost/asio/socket_base.hpp>

#include "quillon/aux/session_settings.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

using boost::asio::ip::tcp;

// Kinds without a TCP layer of their own. Socket options on them are skipped without an error, so
// the same calls can be made on any kind of socket.
template <typename T>
inline constexpr bool ignores_options =
    std::is_same_v<T, utp_stream> || std::is_same_v<T, rtc_stream> || std::is_same_v<T, ssl_stream<utp_stream>>;

template <typename S>
using stream_t = std::remove_cvref_t<S>;

error_code bad_descriptor() { return make_error_code(boost::system::errc::bad_file_descriptor); }

// Runs f on the stream beneath TLS, or on the stream itself; a moved-from TLS stream gives bad
// file descriptor and fallback.
template <typename Socket, typename F, typename R>
R beneath(Socket& s, error_code& ec, R fallback, F&& f)
{
    // The explicit return type makes each alternative yield the same R, as std::visit requires.
    return s.visit([&](auto& stream) -> R {
        if constexpr (is_ssl_stream<stream_t<decltype(stream)>>)
        {
            if (!stream.has_stream())
            {
                ec = bad_descriptor();
                return fallback;
            }
            return f(stream.next_layer());
        }
        else
            return f(stream);
    });
}

// Runs f on the TCP layer (the socket itself or the proxy's connection) unless the kind ignores
// socket options; a moved-from TLS stream gives bad file descriptor, also over uTP.
template <typename Socket, typename F>
void on_tcp_layer(Socket& s, error_code& ec, F&& f)
{
    s.visit([&](auto& stream) {
        using S = stream_t<decltype(stream)>;
        if constexpr (is_ssl_stream<S>)
        {
            if (!stream.has_stream())
                ec = bad_descriptor();
            else if constexpr (!ignores_options<S>)
                f(stream.next_layer());
        }
        else if constexpr (!ignores_options<S>)
            f(stream);
    });
}

// The kinds whose open() opens something: proxy streams open their connection themselves when
// they reach the proxy.
template <typename T>
inline constexpr bool opened_by_open = std::is_same_v<T, tcp_socket> || std::is_same_v<T, utp_stream>;

template <int Level, int Name>
using int_option = boost::asio::detail::socket_option::integer<Level, Name>;

tcp::endpoint const default_endpoint(boost::asio::ip::address_v4::any(), 0);

} // namespace

// Emplacing needs only a move constructor of the stream, not a move assignment. It destroys the
// current stream before building the new one, so assigning a socket to itself has to be caught
// first. The other socket keeps its kind and is left with a moved-from stream.
polymorphic_socket& polymorphic_socket::operator=(polymorphic_socket&& other)
{
    if (this == &other) return *this;
    std::visit(
        [this](auto& s) {
            using S = stream_t<decltype(s)>;
            m_stream.template emplace<S>(std::move(s));
        },
        other.m_stream);
    return *this;
}

tcp::endpoint polymorphic_socket::local_endpoint(error_code& ec) const
{
    return beneath(*this, ec, default_endpoint, [&](auto const& s) { return s.local_endpoint(ec); });
}

tcp::endpoint polymorphic_socket::remote_endpoint(error_code& ec) const
{
    return beneath(*this, ec, default_endpoint, [&](auto const& s) { return s.remote_endpoint(ec); });
}

std::size_t polymorphic_socket::available(error_code& ec) const
{
    // What one TLS record can hold beyond what lies in the socket.
    constexpr std::size_t tls_record_allowance = 17408;
    // Over TLS the result is an upper estimate: 1000 bytes in the socket give 18408, and an empty
    // socket still gives 17408. After an error nothing is added.
    std::size_t const inner = beneath(*this, ec, std::size_t(0), [&](auto const& s) { return s.available(ec); });
    return is_ssl(*this) && !ec ? inner + tls_record_allowance : inner;
}

bool polymorphic_socket::reads_at_once() const { return !is_ssl(*this); }

bool polymorphic_socket::is_open() const
{
    error_code ignore;
    // A moved-from TLS stream counts as closed, and its error is dropped.
    return beneath(*this, ignore, false, [](auto const& s) { return s.is_open(); });
}

// For the kinds that are not opened here ec is left as it was, so a caller sees no error for a
// proxy stream that has yet to connect.
void polymorphic_socket::open(tcp const& protocol, error_code& ec)
{
    visit([&](auto& s) {
        using S = stream_t<decltype(s)>;
        if constexpr (is_ssl_stream<S>)
        {
            if (!s.has_stream())
                ec = bad_descriptor();
            else if constexpr (opened_by_open<typename S::next_layer_type>)
                s.next_layer().open(protocol, ec);
        }
        else if constexpr (opened_by_open<S>)
            s.open(protocol, ec);
    });
}

// Only TCP, plain or beneath TLS, is really bound. On other kinds the call does nothing and leaves
// ec alone, except that a moved-from TLS stream reports a bad descriptor whatever lies beneath it.
void polymorphic_socket::bind(tcp::endpoint const& ep, error_code& ec)
{
    visit([&](auto& s) {
        using S = stream_t<decltype(s)>;
        if constexpr (std::is_same_v<S, tcp_socket>)
            s.bind(ep, ec);
        else if constexpr (std::is_same_v<S, ssl_stream<tcp_socket>>)
        {
            if (!s.has_stream())
                ec = bad_descriptor();
            else
                s.next_layer().bind(ep, ec);
        }
        else if constexpr (is_ssl_stream<S>)
        {
            if (!s.has_stream()) ec = bad_descriptor();
        }
    });
}

// Closes the layer beneath TLS directly, so no close-notify is sent; async_shutdown is the way to
// end TLS with one. The 0 is there only because beneath has to return a value.
void polymorphic_socket::close(error_code& ec)
{
    beneath(*this, ec, 0, [&](auto& s) {
        s.close(ec);
        return 0;
    });
}

void polymorphic_socket::non_blocking(bool mode, error_code& ec)
{
    on_tcp_layer(*this, ec, [&](auto& s) { s.non_blocking(mode, ec); });
}

// size is written only on success. On the kinds that ignore options neither size nor ec is
// touched, so callers should set both beforehand.
void polymorphic_socket::get_send_buffer_size(int& size, error_code& ec) const
{
    on_tcp_layer(*this, ec, [&](auto const& s) {
        boost::asio::socket_base::send_buffer_size opt;
        s.get_option(opt, ec);
        if (!ec) size = opt.value();
    });
}

void polymorphic_socket::set_send_buffer_size(int size, error_code& ec)
{
    on_tcp_layer(*this, ec, [&](auto& s) { s.set_option(boost::asio::socket_base::send_buffer_size(size), ec); });
}

void polymorphic_socket::get_receive_buffer_size(int& size, error_code& ec) const
{
    on_tcp_layer(*this, ec, [&](auto const& s) {
        boost::asio::socket_base::receive_buffer_size opt;
        s.get_option(opt, ec);
        if (!ec) size = opt.value();
    });
}

void polymorphic_socket::set_receive_buffer_size(int size, error_code& ec)
{
    on_tcp_layer(*this, ec, [&](auto& s) { s.set_option(boost::asio::socket_base::receive_buffer_size(size), ec); });
}

void polymorphic_socket::set_no_delay(bool on, error_code& ec)
{
    on_tcp_layer(*this, ec, [&](auto& s) { s.set_option(boost::asio::ip::tcp::no_delay(on), ec); });
}

// Meant for IPv4 sockets; set_traffic_class picks between this and the IPv6 option by the local
// address.
void polymorphic_socket::set_tos_option(int value, error_code& ec)
{
    on_tcp_layer(*this, ec, [&](auto& s) { s.set_option(int_option<IPPROTO_IP, IP_TOS>(value), ec); });
}

void polymorphic_socket::set_traffic_class_option(int value, error_code& ec)
{
    on_tcp_layer(*this, ec, [&](auto& s) { s.set_option(int_option<IPPROTO_IPV6, IPV6_TCLASS>(value), ec); });
}

// Kinds other than uTP have no close reason and give 0. There is no error_code to fill, so a
// moved-from TLS stream over uTP throws system_error instead.
std::uint16_t polymorphic_socket::get_close_reason() const
{
    if (auto const* u = std::get_if<utp_stream>(&m_stream)) return u->get_close_reason();
    if (auto const* t = std::get_if<ssl_stream<utp_stream>>(&m_stream))
    {
        if (!t->has_stream()) throw boost::system::system_error(bad_descriptor());
        return t->next_layer().get_close_reason();
    }
    // std::get_if gives null for a variant left without a value, so that state would otherwise
    // pass for a kind without uTP.
    if (m_stream.valueless_by_exception()) throw std::bad_variant_access();
    return 0;
}

void polymorphic_socket::set_close_reason(std::uint16_t code)
{
    if (auto* u = std::get_if<utp_stream>(&m_stream)) return u->set_close_reason(code);
    if (auto* t = std::get_if<ssl_stream<utp_stream>>(&m_stream))
    {
        if (!t->has_stream()) throw boost::system::system_error(bad_descriptor());
        return t->next_layer().set_close_reason(code);
    }
    if (m_stream.valueless_by_exception()) throw std::bad_variant_access();
}

// Null means that the socket is not uTP. The pointer belongs to the stream, so it must not be used
// after the stream is gone.
utp_socket_impl* polymorphic_socket::get_utp_impl() const
{
    if (auto const* u = std::get_if<utp_stream>(&m_stream)) return u->get_impl();
    if (auto const* t = std::get_if<ssl_stream<utp_stream>>(&m_stream))
    {
        if (!t->has_stream()) throw boost::system::system_error(bad_descriptor());
        return t->next_layer().get_impl();
    }
    if (m_stream.valueless_by_exception()) throw std::bad_variant_access();
    return nullptr;
}

// The variant's index is cast directly, so the enumerators of socket_type_t must keep the same
// order as the variant's alternatives. The check comes first because a variant without a value has
// the index variant_npos, which is no kind at all.
socket_type_t socket_type_idx(polymorphic_socket const& s)
{
    if (s.stream().valueless_by_exception()) throw std::bad_variant_access();
    return static_cast<socket_type_t>(s.index());
}

char const* socket_type_name(polymorphic_socket const& s) { return socket_type_name(socket_type_idx(s)); }

// Relies on the TLS kinds standing together at the end of socket_type_t, from tcp_ssl on. A new
// kind without TLS has to go before them, or it would be taken for TLS.
bool is_ssl(polymorphic_socket const& s) { return socket_type_idx(s) >= socket_type_t::tcp_ssl; }

bool is_utp(polymorphic_socket const* s)
{
    if (s == nullptr) return false;
    auto const t = socket_type_idx(*s);
    return t == socket_type_t::utp || t == socket_type_t::utp_ssl;
}

bool is_i2p(polymorphic_socket const* s) { return s != nullptr && socket_type_idx(*s) == socket_type_t::i2p; }

bool is_rtc(polymorphic_socket const* s) { return s != nullptr && socket_type_idx(*s) == socket_type_t::rtc; }

// Sorts by transport and TLS, not by proxy: TLS through SOCKS5 or HTTP counts as TLS over TCP, and
// the same proxies without TLS fall to the default as TCP.
peer_class_type_filter::socket_type_t peer_class_kind(polymorphic_socket const& s)
{
    switch (socket_type_idx(s))
    {
    case socket_type_t::utp: return peer_class_type_filter::utp_socket;
    case socket_type_t::i2p: return peer_class_type_filter::i2p_socket;
    case socket_type_t::rtc: return peer_class_type_filter::rtc_socket;
    case socket_type_t::tcp_ssl:
    case socket_type_t::socks5_ssl:
    case socket_type_t::http_ssl: return peer_class_type_filter::ssl_tcp_socket;
    case socket_type_t::utp_ssl: return peer_class_type_filter::ssl_utp_socket;
    default: return peer_class_type_filter::tcp_socket;
    }
}

void setup_ssl_hostname(polymorphic_socket& s, std::string const& host, error_code& ec)
{
    s.visit([&](auto& stream) {
        // On a socket without TLS there is no host name to check, so nothing happens and ec keeps
        // its value.
        if constexpr (is_ssl_stream<stream_t<decltype(stream)>>) stream.setup_hostname(host, ec);
    });
}

// Does nothing without a TLS handle, which covers both plain sockets and moved-from TLS streams. A
// failure to set the name is thrown rather than returned.
void set_sni_hostname(polymorphic_socket& s, std::string const& name)
{
    if (ssl::connection* c = ssl_native_handle(s))
    {
        error_code ec;
        ssl::set_host_name(c, name, ec);
        if (ec) throw system_error(ec);
    }
}

// The handle stays owned by the stream, so the caller must neither free it nor keep it beyond the
// stream's life.
ssl::connection* ssl_native_handle(polymorphic_socket& s)
{
    return s.visit([](auto& stream) -> ssl::connection* {
        if constexpr (is_ssl_stream<stream_t<decltype(stream)>>)
            return stream.has_stream() ? stream.native_handle() : nullptr;
        else
            return nullptr;
    });
}

void set_socket_buffer_sizes(polymorphic_socket& s, session_settings const& settings, error_code& ec)
{
    struct buffer_setting
    {
        int setting;
        void (polymorphic_socket::*get)(int&, error_code&) const;
        void (polymorphic_socket::*set)(int, error_code&);
    };
    // Each row ties a setting to its getter and setter, so the loop treats both directions alike
    // and another buffer size would need only a row.
    static constexpr buffer_setting rows[] = {
        {settings_pack::send_socket_buffer_size, &polymorphic_socket::get_send_buffer_size,
         &polymorphic_socket::set_send_buffer_size},
        {settings_pack::recv_socket_buffer_size, &polymorphic_socket::get_receive_buffer_size,
         &polymorphic_socket::set_receive_buffer_size},
    };
    for (auto const& row : rows)
    {
        int const wanted = settings.get_int(row.setting);
        // Zero means that the size is left as the system chose it.
        if (wanted == 0) continue;
        int current = 0;
        error_code get_error;
        (s.*row.get)(current, get_error);
        // If the current size can't be read there would be nothing to put back after a failure, so
        // the row is skipped and ec says nothing of it.
        if (get_error || current == wanted) continue;
        (s.*row.set)(wanted, ec);
        // A failure also ends the loop: when the send size is refused, the receive size is not
        // tried. If putting the old size back works, the caller sees no error.
        if (ec)
        {
            // Put the old size back; ec then tells how that went.
            ec.clear();
            (s.*row.set)(current, ec);
            return;
        }
    }
}

// Uses the IPv4 or the IPv6 option according to the socket's local address. The mask drops the two
// lowest bits, so a value of 0x23 is set as 0x20.
void set_traffic_class(polymorphic_socket& s, int value, error_code& ec)
{
    // The byte as the listen sockets get it: the setting's low byte, its two ECN bits clear.
    int const byte = value & 0xfc;
    auto const local = s.local_endpoint(ec);
    // A moved-from TLS stream gives the default endpoint, which is IPv4, so its error is caught
    // inside this branch before an option is set.
    if (local.address().is_v4())
    {
        if (ec) return;
        s.set_tos_option(byte, ec);
    }
    else
        s.set_traffic_class_option(byte, ec);
}

} // namespace quillon::aux
