// When a connection times out, as a function of its state and the time: the connect, inactivity,
// handshake, no-request and no-interest limits of the per-second tick, and the keep-alive.
#pragma once

#include <cstdint>

#include "quillon/error_code.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

// Limits in seconds.
int connect_timeout_limit(int peer_connect_timeout, int failcount, bool ssl, bool i2p) noexcept;
int handshake_timeout_limit(int handshake_timeout, bool i2p) noexcept;
int inactivity_timeout_limit(int peer_timeout, bool i2p) noexcept;

// How long a peer may stay interested, with us unchoking it, without asking for anything, while
// the torrent only uploads.
inline constexpr int no_request_timeout = 60;

struct connection_timeout_state
{
    // Since the last byte arrived.
    time_duration since_receive{};
    bool connecting = false;
    // The connect limit, and the connection's inactivity and handshake limits, in seconds.
    int connect_limit = 15;
    int inactivity_limit = 120;
    int handshake_limit = 10;
    // A receive is pending on the socket: only then do the timeouts after the connect apply.
    bool receive_pending = false;
    bool in_handshake = false;
    bool reading_from_disk = false;
    // Since the latest of our last payload sent, the peer's last request and our last unchoke.
    time_duration since_request_activity{};
    bool requests_queued = false;
    bool we_choke = true;
    bool peer_interested = false;
    bool torrent_upload_only = false;
    bool we_interested = false;
    time_duration since_peer_uninterested{};
    time_duration since_we_uninterested{};
    int inactivity_timeout = 600;
    // The session or the torrent is within 5 connections of its limit.
    bool near_connection_limit = false;
};

// The timeouts that have run out, in the order the tick tries them; each is taken only when the
// peer plugins let the connection go, else the next one is tried.
enum class connection_timeout : std::uint8_t
{
    connect = 1,
    inactivity = 2,
    handshake = 4,
    no_request = 8,
    no_interest = 16,
};
using connection_timeouts = std::uint8_t;

connection_timeouts expired_timeouts(connection_timeout_state const& s) noexcept;

// "timed out", "timed out: inactivity", "timed out: no handshake", "timed out: no request",
// "timed out: no interest".
error_code timeout_error(connection_timeout t) noexcept;

// A keep-alive is due when we sent nothing for half the connection's timeout.
bool keepalive_due(time_duration since_sent, int peer_timeout, bool connecting, bool in_handshake,
                   bool sending) noexcept;

} // namespace quillon::aux
