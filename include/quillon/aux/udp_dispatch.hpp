// Draining a listen socket's UDP socket and handing each datagram to uTP, the DHT or the trackers.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/aux/udp_socket.hpp"

namespace quillon::aux {

struct listen_socket_t;

// The protocols that share a listen socket's UDP socket, and what the read loop reports.
class udp_packet_consumers
{
public:
    using udp = boost::asio::ip::udp;

    virtual bool utp_packet(std::weak_ptr<listen_socket_t> const& ls, udp::endpoint const& from,
                            std::span<char const> data) = 0;
    virtual bool dht_running() const = 0;
    virtual bool dht_packet(listen_socket_handle const& ls, udp::endpoint const& from, std::span<char const> data) = 0;
    // An error the network reported about a sender (unreachable, refused).
    virtual void dht_error(error_code const& ec, udp::endpoint const& from) = 0;
    virtual bool tracker_packet(udp::endpoint const& from, std::span<char const> data) = 0;
    virtual bool tracker_packet_hostname(std::string_view hostname, std::span<char const> data) = 0;
    // A read failed; the loop goes on after transient errors only.
    virtual void read_error(error_code const& ec) = 0;
    // The end of a burst: uTP sends the acknowledgements it held back.
    virtual void drained() = 0;

protected:
    ~udp_packet_consumers() = default;
};

// At most this many datagrams per read call.
constexpr int udp_read_batch = udp_socket::max_read_batch;

// uTP first; then the DHT for what looks like a bencoded dictionary while the listen socket
// lives; the trackers take the rest. A record carrying an error goes to the DHT only.
void dispatch_udp_packet(udp_socket::packet const& p, std::weak_ptr<listen_socket_t> const& ls,
                         udp_packet_consumers& consumers);

// Errors after which reading goes on: reports about single senders, interruptions and cut datagrams.
bool is_transient_udp_error(error_code const& ec);

// Reads until the socket would block. False when a fatal error ended the loop for good.
bool drain_udp_socket(udp_socket& sock, std::weak_ptr<listen_socket_t> const& ls, udp_packet_consumers& consumers);

} // namespace quillon::aux
