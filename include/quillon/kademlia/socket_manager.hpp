// What a DHT node sends through: the send budget and the send itself (the DHT tracker implements it).
#pragma once

#include <boost/asio/ip/udp.hpp>

namespace quillon {

class entry;

namespace aux {
class listen_socket_handle;
}

namespace dht {

class socket_manager
{
public:
    // False while the upload budget is spent; only answers to queries wait for it.
    virtual bool has_quota() = 0;
    // True when the message was handed to the socket; the manager may add keys of its own.
    virtual bool send_packet(aux::listen_socket_handle const& s, entry& e,
                             boost::asio::ip::udp::endpoint const& addr) = 0;

protected:
    ~socket_manager() = default;
};

} // namespace dht
} // namespace quillon
