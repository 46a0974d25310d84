// The header a SOCKS5 UDP relay puts before every datagram it carries (RFC 1928, section 7).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

namespace quillon::aux {

// A domain name written into a header is cut to this, so that a header never exceeds 255 bytes.
inline constexpr std::size_t max_relay_host_name = 248;
inline constexpr std::size_t max_relay_header_size = 7 + max_relay_host_name;

// Each writes the header into out and returns its size.
std::size_t write_relay_header(char* out, boost::asio::ip::udp::endpoint const& destination);
std::size_t write_relay_header(char* out, std::string_view host, int port);

struct relayed_datagram
{
    std::span<char const> payload;
    boost::asio::ip::udp::endpoint from;
    // Set when the header names a host that is not an IP literal; from is then the relay's.
    std::string_view hostname;
};

// Reads the header of datagram, which came from relay. False (the datagram is to be dropped) when
// it is 10 bytes or shorter, fragmented, or its address runs past the end. An address type other
// than 1 (IPv4) and 4 (IPv6) is read as a domain name.
bool unwrap_relay_datagram(std::span<char const> datagram, boost::asio::ip::udp::endpoint const& relay,
                           relayed_datagram& out);

} // namespace quillon::aux
