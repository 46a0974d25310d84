// The listen socket as uTP sockets see it: the UDP socket their datagrams go through.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "quillon/error_code.hpp"

namespace quillon::aux {

class utp_socket_interface
{
public:
    // The local endpoint of the listen socket's UDP socket.
    virtual boost::asio::ip::udp::endpoint get_local_endpoint(error_code& ec) const = 0;
    virtual ~utp_socket_interface() = default;
};

} // namespace quillon::aux
