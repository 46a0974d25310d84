// The session's local service discovery: an instance per listen socket without a proxy, the pace of
// the torrents' announces, the peers found and the discovery's log lines.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "quillon/aux/announce_pacer.hpp"
#include "quillon/aux/endpoint_fwd.hpp"
#include "quillon/aux/lsd_callback.hpp"
#include "quillon/aux/session_part_host.hpp"
#include "quillon/error_code.hpp"
#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

class session_interface;
class torrent;
struct listen_socket_t;

// What local discovery needs of the session beyond session_interface: the listen sockets its
// instances live on, a callback for their reports, and the torrents whose announces it paces, in
// the registry's order.
class session_lsd_host : public session_part_host, public lsd_callback
{
public:
    virtual std::vector<std::shared_ptr<listen_socket_t>> const& listen_sockets() const noexcept = 0;
    virtual std::vector<std::shared_ptr<torrent>> const& torrents() const noexcept = 0;

protected:
    ~session_lsd_host() = default;
};

// Owned by the session and touched only on the network thread. The instances live on the listen
// sockets and report to the host, which hands their reports on to this object.
class session_lsd
{
public:
    session_lsd(session_interface& ses, session_lsd_host& host, boost::asio::io_context& ios);
    session_lsd(session_lsd const&) = delete;
    session_lsd& operator=(session_lsd const&) = delete;

    // Whether any listen socket runs discovery.
    bool has_lsd() const;
    // Starts discovery on every eligible listen socket that has none yet, then re-arms the timer.
    void start_lsd();
    void stop_lsd();
    // The action of enable_lsd.
    void update_lsd();
    void announce_lsd(sha1_hash const& info_hash, int port);

    // Announce pacing: the timer, the torrents queued to go first, and the rest in turn.
    void update_lsd_announce_interval();
    void prioritize_lsd(std::weak_ptr<torrent> t);
    bool announce_interval_outdated(int num_torrents) const
    {
        return m_announces.interval_outdated(num_torrents) && has_lsd();
    }
    void torrent_removed(std::size_t num_torrents) noexcept { m_announces.torrent_removed(num_torrents); }
    void cancel_announces() noexcept { m_announces.cancel(); }

    // What the instances report.
    void on_lsd_peer(tcp_endpoint const& peer, sha1_hash const& info_hash);
    bool should_log_lsd() const;
    void log_lsd(char const* msg) const;

private:
    auto announce_handler();
    void on_lsd_announce(error_code const& ec);

    session_interface& m_ses;
    session_lsd_host& m_host;
    boost::asio::io_context& m_io_context;
    announce_pacer<torrent> m_announces;
};

} // namespace quillon::aux
