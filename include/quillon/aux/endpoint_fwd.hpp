// Asio's TCP and UDP endpoint types without its socket machinery. An endpoint needs its protocol
// class only declared, so a header that merely holds or passes endpoints stays light; a source that
// opens sockets or asks an endpoint for its protocol() includes <boost/asio/ip/tcp.hpp> or udp.hpp.
#pragma once

#include <boost/asio/ip/basic_endpoint.hpp>

namespace boost::asio::ip {
class tcp;
class udp;
} // namespace boost::asio::ip

namespace quillon::aux {

// The very types boost::asio::ip::tcp::endpoint and boost::asio::ip::udp::endpoint.
using tcp_endpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>;
using udp_endpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::udp>;

} // namespace quillon::aux
