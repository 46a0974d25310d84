// Reads arbitrary datagrams as if a SOCKS5 UDP relay had sent them.
#include <cstddef>
#include <cstdint>

#include "quillon/aux/socks5_relay_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    quillon::aux::relayed_datagram out;
    boost::asio::ip::udp::endpoint const relay(boost::asio::ip::make_address("127.0.0.1"), 1080);
    quillon::aux::unwrap_relay_datagram({reinterpret_cast<char const*>(data), size}, relay, out);
    return 0;
}
