// The SOCKS5 exchange that sets up a UDP relay: greeting, optional login, UDP ASSOCIATE and its
// reply, fed bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "quillon/aux/endpoint_fwd.hpp"

#include "quillon/aux/proxy_handshake.hpp"
#include "quillon/aux/proxy_settings.hpp"
#include "quillon/operations.hpp"

namespace quillon::aux {

class socks5_associate_handshake
{
public:
    // announce: the endpoint the request names as the datagrams' source; 0.0.0.0 port 0 without.
    handshake_step start(proxy_settings const& settings, std::optional<tcp_endpoint> announce);
    handshake_step on_written();
    handshake_step on_read();

    // What a failure of the step in flight is reported as: the ASSOCIATE request's write is part of
    // connecting, everything else of the handshake.
    operation_t operation() const noexcept;
    // A refusal in the method reply: the proxy won't talk to us with these settings; no retry helps.
    bool refusal_is_final() const noexcept { return m_final; }
    // Once done without error. A relay named by domain, or as the unspecified address, is the
    // proxy's own address with the reply's port.
    udp_endpoint relay_endpoint(boost::asio::ip::address const& proxy) const;

private:
    enum class state : std::uint8_t
    {
        greeting,
        method_reply,
        credentials,
        credentials_reply,
        associate,
        reply_head,
        reply_tail,
    };

    handshake_step write(std::size_t n) { return handshake_step::write(std::span<char>(m_buffer).first(n)); }
    handshake_step read(std::size_t n, std::size_t at = 0)
    {
        return handshake_step::read(std::span<char>(m_buffer).subspan(at, n));
    }
    handshake_step send_associate();
    handshake_step on_method_reply();
    handshake_step on_reply_head();
    handshake_step on_reply_tail();
    handshake_step refuse(error_code const& e, bool final = false);

    // The largest message is the login with a 255-byte name and password.
    std::array<char, 3 + 255 + 255> m_buffer{};
    proxy_settings m_settings;
    std::optional<tcp_endpoint> m_announce;
    state m_state = state::greeting;
    bool m_final = false;
    std::uint8_t m_reply_type = 0;
    udp_endpoint m_relay;
};

} // namespace quillon::aux
