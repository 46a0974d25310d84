// SOCKS5 and SOCKS4 CONNECT requests and the checks of the proxy's replies.
#include "quillon/aux/socks_handshake.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/error.hpp>

#include "quillon/address.hpp"
#include "quillon/aux/big_endian.hpp"
#include "quillon/socks_error.hpp"

namespace quillon::aux {

namespace {

namespace asio_error = boost::asio::error;
using socks_errors::socks_error_code;

// Builds the messages that ask a SOCKS4 or SOCKS5 proxy for a connection and checks its answers,
// one step at a time. Version 5 goes through a greeting, a login if the proxy picks it, and then
// the request; version 4 starts with the request. m_state says which message is under way, so
// on_written() knows what to read and on_read() knows which check applies. Replies are read by
// exact size, because bytes after the last one belong to the tunnelled connection. Every message
// reuses m_buffer, which is released on success.
std::string_view cut(std::string_view s) { return s.substr(0, socks_handshake::max_field_length); }

// Takes out by reference and moves it past the text, so calls can be chained with write_u8() and
// the other writers.
void write_text(char*& out, std::string_view s) { out = std::copy(s.begin(), s.end(), out); }

// SOCKS4 statuses other than 90 (granted).
error_code socks4_reply_error(int status)
{
    switch (status)
    {
    case 91: return asio_error::connection_refused;
    case 92: return socks_errors::no_identd;
    case 93: return socks_errors::identd_error;
    default: return socks_errors::general_failure;
    }
}

} // namespace

// Codes 1 to 8 have errors of their own; every other non-zero code is a general failure.
error_code socks5_reply_error(int code)
{
    switch (code)
    {
    case 2: return asio_error::no_permission;
    case 3: return asio_error::network_unreachable;
    case 4: return asio_error::host_unreachable;
    case 5: return asio_error::connection_refused;
    case 6: return asio_error::timed_out;
    case 7: return socks_errors::command_not_supported;
    case 8: return asio_error::address_family_not_supported;
    // Code 1 and codes above 8 end here. Callers have already dealt with 0, which means success.
    default: return socks_errors::general_failure;
    }
}

void socks_handshake::set_username(std::string_view user, std::string_view password)
{
    // Cut here, once, so that the one-byte length fields written later can hold the sizes.
    m_user_name = cut(user);
    m_password = cut(password);
}

void socks_handshake::set_dst_name(std::string_view host) { m_dst_name = cut(host); }

handshake_step socks_handshake::read(std::size_t n)
{
    // The buffer is sized to exactly the n bytes expected, and the step fills all of it.
    m_buffer.resize(n);
    return handshake_step::read(m_buffer);
}

handshake_step socks_handshake::succeed()
{
    std::vector<char>().swap(m_buffer);
    return handshake_step::finish();
}

handshake_step socks_handshake::start(tcp_endpoint const& destination)
{
    m_destination = destination;
    // SOCKS4 has no choice of methods; its user name travels inside the request.
    if (m_version == 4) return send_request();
    if (m_version != 5) return handshake_step::finish(socks_errors::unsupported_version);
    // No authentication, and user name and password when we have a user name.
    if (m_user_name.empty())
        m_buffer.assign({5, 1, 0});
    else
        m_buffer.assign({5, 2, 0, 2});
    m_state = state::greeting;
    return write();
}

handshake_step socks_handshake::on_written()
{
    switch (m_state)
    {
    case state::greeting: m_state = state::method_reply; return read(2);
    case state::credentials: m_state = state::credentials_reply; return read(2);
    // The SOCKS4 reply always has 8 bytes. For SOCKS5, 10 is the full reply with an IPv4 address,
    // and longer ones are finished by on_reply_head().
    case state::request: m_state = state::reply_head; return read(m_version == 5 ? 10 : 8);
    default: return handshake_step::finish(asio_error::invalid_argument);
    }
}

handshake_step socks_handshake::on_read()
{
    switch (m_state)
    {
    case state::method_reply: return on_method_reply();
    case state::credentials_reply: return on_credentials_reply();
    case state::reply_head: return on_reply_head();
    case state::reply_tail: return succeed();
    default: return handshake_step::finish(asio_error::invalid_argument);
    }
}

// Only version 5 gets here, since version 4 sends no greeting.
handshake_step socks_handshake::on_method_reply()
{
    if (byte_at(m_buffer, 0) != m_version) return handshake_step::finish(socks_errors::unsupported_version);
    int const method = byte_at(m_buffer, 1);
    if (method == 0) return send_request();
    if (method != 2) return handshake_step::finish(socks_errors::unsupported_authentication_method);
    // Without a user name only method 0 was offered, so a proxy that picks 2 wants a login we do
    // not have.
    if (m_user_name.empty()) return handshake_step::finish(socks_errors::username_required);

    // The 3 covers the version and the two length bytes. A 4-byte name and a 6-byte password make
    // 13 bytes; an empty password goes out as length 0.
    m_buffer.resize(3 + m_user_name.size() + m_password.size());
    char* out = m_buffer.data();
    write_u8(out, 1);
    write_u8(out, int(m_user_name.size()));
    write_text(out, m_user_name);
    write_u8(out, int(m_password.size()));
    write_text(out, m_password);
    m_state = state::credentials;
    return write();
}

handshake_step socks_handshake::on_credentials_reply()
{
    if (byte_at(m_buffer, 0) != 1) return handshake_step::finish(socks_errors::unsupported_authentication_version);
    if (byte_at(m_buffer, 1) != 0) return handshake_step::finish(socks_errors::authentication_error);
    return send_request();
}

// Writes the request in the layout of m_version. Version 5 prefers the host name, leaving the
// lookup to the proxy, and uses the address only when no name is set. Version 4 sends the IPv4
// address.
handshake_step socks_handshake::send_request()
{
    auto const addr = m_destination.address();
    if (m_version == 5)
    {
        std::size_t address_size = 0;
        if (!m_dst_name.empty())
            address_size = m_dst_name.size() + 1;
        else if (addr == address(address_v4::any()))
            return handshake_step::finish(asio_error::invalid_argument);
        else
            address_size = addr.is_v4() ? 4 : 16;

        // The other 6 bytes are version, command, reserved byte, address type and a two-byte port.
        // A name of 11 bytes gives 12 + 6 = 18.
        m_buffer.resize(address_size + 6);
        char* out = m_buffer.data();
        write_u8(out, 5);
        write_u8(out, m_command);
        write_u8(out, 0);
        if (!m_dst_name.empty())
        {
            write_u8(out, 3);
            write_u8(out, int(m_dst_name.size()));
            write_text(out, m_dst_name);
        }
        else
        {
            write_u8(out, addr.is_v4() ? 1 : 4);
            write_address(addr, out);
        }
        write_u16(out, m_destination.port());
    }
    else if (m_version == 4)
    {
        if (!addr.is_v4()) return handshake_step::finish(asio_error::address_family_not_supported);
        // Nine bytes surround the user name: version, command, two for the port, four for the
        // address, and the closing zero. Unlike in version 5, the port comes before the address.
        m_buffer.resize(m_user_name.size() + 9);
        char* out = m_buffer.data();
        write_u8(out, 4);
        write_u8(out, m_command);
        write_u16(out, m_destination.port());
        write_address(addr, out);
        write_text(out, m_user_name);
        write_u8(out, 0);
    }
    else
        return handshake_step::finish(socks_errors::unsupported_version);

    m_state = state::request;
    return write();
}

handshake_step socks_handshake::on_reply_head()
{
    if (m_version == 4)
    {
        // The first byte of a SOCKS4 reply is 0, not the protocol version.
        if (byte_at(m_buffer, 0) != 0) return handshake_step::finish(socks_errors::general_failure);
        int const status = byte_at(m_buffer, 1);
        if (status == 90) return succeed();
        return handshake_step::finish(socks4_reply_error(status));
    }

    if (byte_at(m_buffer, 0) != 5) return handshake_step::finish(socks_errors::unsupported_version);
    if (int const code = byte_at(m_buffer, 1); code != 0) return handshake_step::finish(socks5_reply_error(code));

    // The bound address is read past: 10 bytes are in, the rest depends on its type.
    std::size_t missing = 0;
    switch (byte_at(m_buffer, 3))
    {
    case 1: break;
    // An IPv6 reply has 4 + 16 + 2 = 22 bytes, of which 10 are already in.
    case 4: missing = 12; break;
    case 3: {
        int const length = byte_at(m_buffer, 4);
        // A reply with a name has 7 + length bytes. Under a length of 3 that is fewer than the 10
        // already read, so the buffer would hold bytes from beyond the reply. A length of 3 fits
        // exactly, and a length of 9 leaves 6 to read.
        if (length < 3) return handshake_step::finish(socks_errors::general_failure);
        missing = std::size_t(length - 3);
        break;
    }
    default: return handshake_step::finish(asio_error::address_family_not_supported);
    }
    if (missing == 0) return succeed();

    std::size_t const have = m_buffer.size();
    // Growing the vector may move its storage, so the span for the tail is taken only afterwards.
    // It starts behind the bytes already read.
    m_buffer.resize(have + missing);
    m_state = state::reply_tail;
    return handshake_step::read(std::span<char>(m_buffer).subspan(have));
}

} // namespace quillon::aux
