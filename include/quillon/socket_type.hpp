// The transports a peer connection runs over, numbered as the connection socket's alternatives.
#pragma once

#include <cstdint>

namespace quillon {

enum class socket_type_t : std::uint8_t
{
    tcp,
    socks5,
    http,
    utp,
    udp = utp,
    i2p,
    rtc,
    tcp_ssl,
    socks5_ssl,
    http_ssl,
    utp_ssl,
};

// "TCP", "Socks5", "HTTP", "uTP", "I2P", "RTC", "SSL/TCP", "SSL/Socks5", "SSL/HTTP", "SSL/uTP";
// "unknown" for a number outside the table. Defined in the core area, for the alerts that print it.
char const* socket_type_name(socket_type_t type) noexcept;

} // namespace quillon
