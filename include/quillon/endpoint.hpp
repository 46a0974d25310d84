// The text form of endpoints used by log lines, alerts and magnet links, and their compact bytes.
#pragma once

#include "quillon/address.hpp"
#include "quillon/error_code.hpp"

#include "quillon/aux/endpoint_fwd.hpp"

#include <concepts>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>

namespace quillon {

// A TCP or UDP endpoint of Asio.
template <typename Endpoint>
concept ip_endpoint = requires(Endpoint const& ep)
{
    {
        ep.address()
        } -> std::convertible_to<address>;
    {
        ep.port()
        } -> std::convertible_to<std::uint16_t>;
};

// "[address]:port" for IPv6, "address:port" for IPv4.
std::string print_endpoint(address const& addr, int port);

std::string print_endpoint(ip_endpoint auto const& ep) { return print_endpoint(ep.address(), ep.port()); }

// The address bytes, then the port high byte first: 6 bytes for IPv4, 18 for IPv6.
std::string endpoint_to_bytes(ip_endpoint auto const& ep)
{
    std::string ret;
    ret.reserve(18);
    auto out = std::back_inserter(ret);
    write_address(ep.address(), out);
    std::uint16_t const port = ep.port();
    ret.push_back(static_cast<char>(port >> 8));
    ret.push_back(static_cast<char>(port & 0xff));
    return ret;
}

// The endpoint whose compact bytes start at `bytes`: 6 of them when Address is address_v4, 18 when
// it is address_v6.
template <typename Endpoint, typename Address>
Endpoint endpoint_from_bytes(char const* bytes)
{
    Address const addr = address_from_bytes<Address>(bytes);
    auto const* port = reinterpret_cast<unsigned char const*>(bytes) + std::tuple_size_v<typename Address::bytes_type>;
    return Endpoint(addr, static_cast<std::uint16_t>((port[0] << 8) | port[1]));
}

// Reads "a.b.c.d:port" or "[v6]:port", blanks around it ignored. The port must lie in 1-65535.
// Fails with invalid_port, expected_close_bracket_in_address or the address parser's error, and
// then returns the unspecified endpoint.
aux::tcp_endpoint parse_endpoint(std::string_view text, error_code& ec);

} // namespace quillon
