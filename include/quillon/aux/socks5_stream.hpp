// A TCP stream through a SOCKS5 or SOCKS4 proxy.
#pragma once

#include "quillon/aux/proxy_base.hpp"
#include "quillon/aux/socks_handshake.hpp"

namespace quillon {

class socks5_stream : public aux::proxy_base
{
public:
    explicit socks5_stream(boost::asio::io_context& ioc) : proxy_base(ioc) {}

    void set_version(int v) noexcept { m_handshake.set_version(v); }
    void set_command(int c) noexcept { m_handshake.set_command(c); }
    // Each cut to 255 bytes, the width of the protocol's length fields.
    void set_username(std::string_view user, std::string_view password) { m_handshake.set_username(user, password); }
    // When set, the proxy is asked for this host instead of the destination's address (SOCKS5 only).
    void set_dst_name(std::string_view host) { m_handshake.set_dst_name(host); }

    int version() const noexcept { return m_handshake.version(); }
    int command() const noexcept { return m_handshake.command(); }
    std::string const& user_name() const noexcept { return m_handshake.user_name(); }
    std::string const& password() const noexcept { return m_handshake.password(); }
    std::string const& dst_name() const noexcept { return m_handshake.dst_name(); }

    // The stream must stay where it is until handler ran.
    void async_connect(tcp::endpoint const& destination, connect_handler handler)
    {
        connect_through(destination, m_handshake, std::move(handler));
    }

    void close(error_code& ec)
    {
        m_handshake.clear_dst_name();
        proxy_base::close(ec);
    }

private:
    aux::socks_handshake m_handshake;
};

} // namespace quillon
