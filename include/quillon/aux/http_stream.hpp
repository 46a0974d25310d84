// A TCP stream through an HTTP proxy's CONNECT tunnel.
#pragma once

#include "quillon/aux/http_connect_handshake.hpp"
#include "quillon/aux/proxy_base.hpp"

namespace quillon::aux {

class http_stream : public proxy_base
{
public:
    explicit http_stream(boost::asio::io_context& ioc) : proxy_base(ioc) {}

    void set_username(std::string_view user, std::string_view password) { m_handshake.set_username(user, password); }
    // When set, the CONNECT target names this host instead of the destination's address.
    void set_dst_name(std::string_view host) { m_handshake.set_dst_name(host); }
    // Connect to the proxy only and send no CONNECT (web seeds speak HTTP to the proxy itself).
    void set_no_connect(bool b) noexcept { m_handshake.set_no_connect(b); }

    std::string const& user_name() const noexcept { return m_handshake.user_name(); }
    std::string const& password() const noexcept { return m_handshake.password(); }
    std::string const& dst_name() const noexcept { return m_handshake.dst_name(); }
    bool no_connect() const noexcept { return m_handshake.no_connect(); }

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
    http_connect_handshake m_handshake;
};

} // namespace quillon::aux
