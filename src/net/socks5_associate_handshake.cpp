// The UDP ASSOCIATE exchange with a SOCKS5 proxy.
#include "quillon/aux/socks5_associate_handshake.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>

#include "quillon/address.hpp"
#include "quillon/aux/big_endian.hpp"
#include "quillon/aux/socks_handshake.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/socks_error.hpp"

namespace quillon::aux {

// Runs the SOCKS5 exchange that asks a proxy for a UDP relay, as a state machine whose caller does
// the reads and writes. start() builds the greeting; after that on_written() picks the size of the
// next reply, and on_read() checks it and builds the next message. Credentials go out between
// greeting and request only if the proxy chooses that method. All messages share m_buffer, each
// overwriting the last. A refusal ends the exchange with an error and records in m_final whether
// it is final. After success, relay_endpoint() gives the address to send datagrams to.
handshake_step socks5_associate_handshake::refuse(error_code const& e, bool final)
{
    m_final = final;
    return handshake_step::finish(e);
}

// Resets the state and m_final, so one object can serve repeated attempts. The settings are copied
// because the credentials are needed again once the proxy has chosen a method.
handshake_step socks5_associate_handshake::start(proxy_settings const& settings, std::optional<tcp_endpoint> announce)
{
    m_settings = settings;
    m_announce = announce;
    m_final = false;
    m_state = state::greeting;
    char* out = m_buffer.data();
    // Credentials are offered only for the proxy type that has them.
    bool const login = !m_settings.username.empty() && m_settings.type == settings_pack::socks5_pw;
    // The greeting is the version, the number of methods, then the methods: 5, 1, 0 without a
    // login, or 5, 2, 0, 2 with one.
    write_u8(out, 5);
    write_u8(out, login ? 2 : 1);
    write_u8(out, 0);
    if (login) write_u8(out, 2);
    return write(std::size_t(out - m_buffer.data()));
}

handshake_step socks5_associate_handshake::on_written()
{
    switch (m_state)
    {
    case state::greeting: m_state = state::method_reply; return read(2);
    case state::credentials: m_state = state::credentials_reply; return read(2);
    // Five bytes reach the first byte after the address type, which is enough to work out how long
    // the rest of the reply is.
    case state::associate: m_state = state::reply_head; return read(5);
    default: return refuse(boost::asio::error::invalid_argument);
    }
}

handshake_step socks5_associate_handshake::on_read()
{
    switch (m_state)
    {
    case state::method_reply: return on_method_reply();
    case state::credentials_reply:
        // The user name and password exchange has its own version number, 1, separate from the
        // SOCKS version 5. Any status other than 0 means the login was rejected.
        if (byte_at(m_buffer, 0) != 1) return refuse(socks_errors::unsupported_authentication_version);
        if (byte_at(m_buffer, 1) != 0) return refuse(socks_errors::authentication_error);
        return send_associate();
    case state::reply_head: return on_reply_head();
    case state::reply_tail: return on_reply_tail();
    default: return refuse(boost::asio::error::invalid_argument);
    }
}

handshake_step socks5_associate_handshake::on_method_reply()
{
    // Any later version is taken as speaking ours.
    if (byte_at(m_buffer, 0) < 5) return refuse(socks_errors::unsupported_version, true);
    int const method = byte_at(m_buffer, 1);
    if (method == 0) return send_associate();
    if (method != 2) return refuse(socks_errors::unsupported_authentication_method, true);
    if (m_settings.username.empty()) return refuse(socks_errors::username_required, true);

    // Each length travels in one byte, so both fields are cut to 255. The longest message is 1 + 1
    // + 255 + 1 + 255 = 513 bytes, which m_buffer has to hold.
    std::string_view const user = std::string_view(m_settings.username).substr(0, 255);
    std::string_view const password = std::string_view(m_settings.password).substr(0, 255);
    char* out = m_buffer.data();
    write_u8(out, 1);
    write_u8(out, int(user.size()));
    out = std::copy(user.begin(), user.end(), out);
    write_u8(out, int(password.size()));
    out = std::copy(password.begin(), password.end(), out);
    m_state = state::credentials;
    return write(std::size_t(out - m_buffer.data()));
}

// Reached from on_method_reply() when no login is wanted, and from on_read() once the login is
// accepted.
handshake_step socks5_associate_handshake::send_associate()
{
    char* out = m_buffer.data();
    write_u8(out, 5);
    write_u8(out, 3); // UDP ASSOCIATE
    write_u8(out, 0);
    auto const announce = m_announce.value_or(tcp_endpoint(address_v4::any(), 0));
    write_u8(out, announce.address().is_v4() ? 1 : 4);
    write_address(announce.address(), out);
    write_u16(out, announce.port());
    m_state = state::associate;
    return write(std::size_t(out - m_buffer.data()));
}

handshake_step socks5_associate_handshake::on_reply_head()
{
    if (byte_at(m_buffer, 0) != 5) return refuse(socks_errors::unsupported_version);
    if (int const code = byte_at(m_buffer, 1); code != 0) return refuse(socks5_reply_error(code));
    m_reply_type = byte_at(m_buffer, 3);
    // Byte 4 is the first address byte, or the length of a name.
    std::size_t missing = 0;
    // Counts the bytes still to come after the five already read, including two for the port. An
    // IPv4 reply has 4 + 4 + 2 = 10 bytes, so 5 are missing; an IPv6 reply has 22, so 17 are
    // missing. For a name, byte 4 gives its full length.
    switch (m_reply_type)
    {
    case 1: missing = 3 + 2; break;
    case 4: missing = 15 + 2; break;
    case 3: missing = std::size_t(byte_at(m_buffer, 4)) + 2; break;
    default: return refuse(boost::asio::error::address_family_not_supported);
    }
    m_state = state::reply_tail;
    // Reads in at offset 5, behind the head, so the on_reply_tail() offsets count from the start
    // of the reply.
    return read(missing, 5);
}

handshake_step socks5_associate_handshake::on_reply_tail()
{
    auto const port_at = [this](std::size_t i) { return read_u16(m_buffer.data() + i); };
    switch (m_reply_type)
    {
    case 1: m_relay = udp_endpoint(address_from_bytes<address_v4>(m_buffer.data() + 4), port_at(8)); break;
    case 4: m_relay = udp_endpoint(address_from_bytes<address_v6>(m_buffer.data() + 4), port_at(20)); break;
    // A relay given by name is not looked up. The unspecified address stored here makes
    // relay_endpoint() use the proxy's own address with this port, which follows the name: at
    // offset 14 for a name of 9 bytes.
    default: m_relay = udp_endpoint(address_v4::any(), port_at(5 + byte_at(m_buffer, 4))); break;
    }
    return handshake_step::finish();
}

udp_endpoint socks5_associate_handshake::relay_endpoint(address const& proxy) const
{
    if (m_relay.address().is_unspecified()) return udp_endpoint(proxy, m_relay.port());
    return m_relay;
}

operation_t socks5_associate_handshake::operation() const noexcept
{
    // Yields connect only while the associate request is being written; on_written() then leaves
    // that state, so waiting for the reply counts as handshake.
    return m_state == state::associate ? operation_t::connect : operation_t::handshake;
}

} // namespace quillon::aux
