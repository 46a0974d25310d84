// What a connection is made from: the torrent makes the arguments, the session the connection.
#pragma once

#include <memory>

#include "quillon/aux/endpoint_fwd.hpp"
#include "quillon/aux/polymorphic_socket.hpp"
#include "quillon/sha1_hash.hpp"

namespace quillon {

class disk_interface;

namespace aux {

class counters;
class session_interface;
class session_settings;
class torrent;
struct torrent_peer;

// What a connection is made from.
struct peer_connection_args
{
    session_interface* ses;
    session_settings const* sett;
    counters* stats_counters;
    disk_interface* disk_thread;
    boost::asio::io_context* ios;
    // Empty for an incoming connection, which finds its torrent through the handshake.
    std::weak_ptr<torrent> tor;
    polymorphic_socket socket;
    tcp_endpoint endp;
    // May be null (incoming); an outgoing connection always has one.
    torrent_peer* peerinfo;
    // The peer id we send.
    sha1_hash our_peer_id;
};

} // namespace aux
} // namespace quillon
