// The torrent as its handles and alerts reach it; the torrent subsystem gives it its body.
#pragma once

#include <cstdint>

#include "quillon/error_code.hpp"
#include "quillon/info_hash.hpp"

namespace quillon {

class alert_string_arena;

namespace aux {

class session_interface;

class torrent
{
public:
    virtual ~torrent() = default;

    // The session whose network thread runs the torrent's calls; null for a torrent outside any
    // session, whose handle calls then fail as for a removed torrent.
    virtual session_interface* session() noexcept { return nullptr; }

    // A copy of the torrent's v1 and v2 info-hashes.
    virtual info_hash_t info_hashes() const = 0;

    // The arena offset of the torrent's display name, copied into the arena at most once per arena
    // generation; -1 when the arena refuses it. Runs on the posting thread under the alert
    // manager's mutex.
    virtual std::int32_t alert_name(alert_string_arena& arena) = 0;

    // What the session's settings and pause reach in every torrent. A torrent without
    // connections has nothing to do.
    virtual void set_session_paused(bool) {}
    virtual void update_want_peers() {}
    virtual void update_auto_sequential() {}
    // The torrent's inactivity timer handler: re-evaluates whether it counts as inactive.
    virtual void on_inactivity_tick(error_code const&) {}
    // Connections less those queued for disconnection.
    virtual int num_peers() const { return 0; }
    // Disconnects that many connections, in the torrent's own disconnect order.
    virtual void disconnect_peers(int, error_code const&) {}
    // Peers of the torrent's peer list a connection could be made to.
    virtual int num_connect_candidates() const { return 0; }
    // The torrent's own connection limit; unlimited until the torrent sets one.
    virtual int max_connections() const { return (1 << 24) - 1; }
};

} // namespace aux
} // namespace quillon
