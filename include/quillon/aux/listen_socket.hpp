// One local endpoint the session listens on: what every part of the engine may read of it.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace quillon::aux {

struct listen_socket_t
{
    listen_socket_t() noexcept;
    listen_socket_t(listen_socket_t const&) = delete;
    listen_socket_t& operator=(listen_socket_t const&) = delete;

    // From a process-wide counter: the first socket of the process gets 1.
    std::uint32_t const serial;

    // The bound endpoint; 0.0.0.0 port 0 until bound.
    boost::asio::ip::tcp::endpoint local_endpoint;
    // The network device it was opened on; empty when opened by address alone.
    std::string device;
};

} // namespace quillon::aux
