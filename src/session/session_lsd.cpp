// Local service discovery's view of the session: an instance per listen socket without a proxy,
// the announce timer with its queue of prioritised torrents, the peers found and its log.
#include "quillon/aux/session_lsd.hpp"

#include <algorithm>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/listen_socket.hpp"
#include "quillon/aux/lsd.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/network_alerts.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

// Gives each unproxied listen socket its own discovery instance and shares announcing among the
// torrents. There is no separate running flag: the instances hang on the host's listen sockets,
// and has_lsd() reads the state from there. m_announces holds the one timer and its queue, and
// both ways of arming it pass the same handler, which leads to on_lsd_announce(). That re-arms the
// timer first and then lets one torrent announce. Reports from the network come back through
// on_lsd_peer(), which adds the peer to the matching torrent.
session_lsd::session_lsd(session_interface& ses, session_lsd_host& host, boost::asio::io_context& ios)
    : m_ses(ses), m_host(host), m_io_context(ios), m_announces(ios)
{}

// The body never uses ses; its copy holds what shared_session() returned for as long as the wait
// is pending. The return type is deduced, so this definition must stay above the methods that call
// it.
auto session_lsd::announce_handler()
{
    // A wait cancelled by re-arming only counts.
    return [ses = m_host.shared_session(), this](error_code const& ec) {
        // ec is captured by reference, so this relies on guarded() running the lambda before it
        // returns.
        m_host.guarded([this, &ec] { on_lsd_announce(ec); });
    };
}

bool session_lsd::has_lsd() const
{
    auto const& sockets = m_host.listen_sockets();
    return std::any_of(sockets.begin(), sockets.end(), [](auto const& ls) { return bool(ls->lsd); });
}

// Can be called again at any time: a socket that already has an instance is skipped, so just the
// new ones get one. A failure on one socket does not stop the others.
void session_lsd::start_lsd()
{
    for (auto const& ls : m_host.listen_sockets())
    {
        if ((ls->flags & listen_socket_flags::proxy) != 0 || ls->lsd) continue;
        // The instances report to the host, which hands their reports back here.
        ls->lsd = std::make_shared<lsd>(m_io_context, m_host, ls->local_endpoint.address(), ls->netmask);
        error_code ec;
        ls->lsd->start(ec);
        if (!ec) continue;
        if (m_ses.alerts().should_post<lsd_error_alert>())
            m_ses.alerts().emplace_alert<lsd_error_alert>(ec, ls->local_endpoint.address());
        // The instance is shared, so dropping this pointer need not destroy it; close() ends its
        // work first. The reset makes has_lsd() ignore the socket and lets a later start_lsd() try
        // it again.
        ls->lsd->close();
        ls->lsd.reset();
    }
    // Comes after the loop because the timer is armed only if has_lsd() finds an instance.
    update_lsd_announce_interval();
}

// Leaves the pending announce wait alone. When it ends, update_lsd_announce_interval() finds no
// instance and does not arm another.
void session_lsd::stop_lsd()
{
    for (auto const& ls : m_host.listen_sockets())
    {
        if (!ls->lsd) continue;
        ls->lsd->close();
        ls->lsd.reset();
    }
}

void session_lsd::update_lsd()
{
    if (m_ses.settings().get_bool(settings_pack::enable_lsd))
        start_lsd();
    else
        stop_lsd();
}

void session_lsd::update_lsd_announce_interval()
{
    if (!has_lsd())
    {
        m_ses.session_log("not starting LSD announce timer: LSD disabled");
        return;
    }
    if (m_ses.is_aborted()) return;
    m_announces.rearm(m_ses.settings().get_int(settings_pack::local_service_announce_interval), m_ses.num_torrents(),
                      announce_handler());
}

void session_lsd::on_lsd_announce(error_code const& ec)
{
    m_ses.stats_counters().inc_stats_counter(counters::on_lsd_counter, 1);
    // Re-arming for a cancelled wait would cancel the wait that had just replaced it, and so on
    // without end.
    if (ec || m_ses.is_aborted()) return;
    // Armed before the announce, so the timer keeps going even when next() has no torrent to
    // offer.
    update_lsd_announce_interval();
    if (std::shared_ptr<torrent> const t = m_announces.next(m_host.torrents())) t->lsd_announce();
}

void session_lsd::on_lsd_peer(tcp_endpoint const& peer, sha1_hash const& info_hash)
{
    m_ses.stats_counters().inc_stats_counter(counters::on_lsd_peer_counter, 1);
    // The lock keeps the torrent alive to the end of this method; an unknown hash gives null.
    std::shared_ptr<torrent> const t = m_ses.find_torrent(info_hash_t(info_hash)).lock();
    if (!t) return;
    // Private torrents must not take peers from local discovery, and an I2P torrent takes them
    // only if mixing with ordinary peers is allowed.
    if (t->torrent_file().priv() || (t->is_i2p() && !m_ses.settings().get_bool(settings_pack::allow_i2p_mixed))) return;

    // A peer that announced the torrent's v2 hash (its first 20 bytes) speaks v2.
    peer_hints_t const hints = info_hash == t->info_hashes().v1 ? peer_hints_t{} : peer_hints::v2;
    t->add_peer(peer, peer_info::lsd, hints);
    if (m_ses.should_log()) t->debug_log("lsd add_peer() [ %s ]", print_endpoint(peer).c_str());
    t->connect_boost_candidates();
    if (m_ses.alerts().should_post<lsd_peer_alert>())
        m_ses.alerts().emplace_alert<lsd_peer_alert>(t->alert_origin(), peer);
}

bool session_lsd::should_log_lsd() const { return m_ses.should_log(); }

void session_lsd::log_lsd(char const* msg) const
{
    if (should_log_lsd()) m_ses.alerts().emplace_alert<log_alert>(msg);
}

void session_lsd::announce_lsd(sha1_hash const& info_hash, int const port)
{
    for (auto const& ls : m_host.listen_sockets())
        if (ls->lsd) ls->lsd->announce(info_hash, port);
}

void session_lsd::prioritize_lsd(std::weak_ptr<torrent> t)
{
    if (m_ses.is_aborted()) return;
    // Locked just for its name in the log. A torrent that is already gone still goes to the queue
    // as an expired pointer.
    if (auto const locked = t.lock(); locked && m_ses.should_log())
        m_ses.session_log("prioritizing LSD announce: \"%s\"", locked->name().c_str());
    m_announces.prioritize(std::move(t), announce_handler());
}

} // namespace quillon::aux
