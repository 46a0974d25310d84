// The torrent as its handles and alerts reach it; the torrent subsystem gives it its body.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "quillon/error_code.hpp"
#include "quillon/info_hash.hpp"
#include "quillon/torrent_handle.hpp"

namespace quillon {

class alert_string_arena;
class ip_filter;

namespace aux {

class session_interface;

class torrent : public std::enable_shared_from_this<torrent>
{
public:
    virtual ~torrent() = default;

    // A handle to this torrent; empty while no shared reference owns it.
    torrent_handle get_handle() { return torrent_handle(weak_from_this()); }

    // Whether torrent log lines are wanted: the session's alert mask has torrent_log.
    bool should_log();
    // Posts a torrent_log_alert; logging never fails the caller.
    void debug_log(char const* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));

    // Joins (`in`) or leaves the session's torrent list `list` in constant time: a leaving torrent's
    // slot takes the list's last torrent. An aborted torrent only leaves.
    void update_list(int list, bool in);
    // The torrent's index in the session's list `list`, -1 when not in it.
    std::int32_t list_position(int list) const noexcept { return m_links[static_cast<std::size_t>(list)]; }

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
    // The session's IP filter (null for none), shared by every torrent; blocked peers go.
    virtual void set_ip_filter(std::shared_ptr<ip_filter const>) {}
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

protected:
    // Set once by abort; an aborted torrent does nothing more.
    bool m_abort = false;

private:
    // Index in each session torrent list, -1 when not in it.
    std::array<std::int32_t, 8> m_links{-1, -1, -1, -1, -1, -1, -1, -1};
};

} // namespace aux
} // namespace quillon
