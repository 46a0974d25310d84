// A TCP endpoint written as an address and a port.
#pragma once

#include <cstdint>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quillon/aux/endpoint_fwd.hpp"

namespace quillon::test {

inline aux::tcp_endpoint ep(char const* addr, int port)
{
    return {boost::asio::ip::make_address(addr), static_cast<std::uint16_t>(port)};
}

} // namespace quillon::test
