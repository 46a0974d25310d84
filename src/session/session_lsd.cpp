// Local service discovery's view of the session: an instance per listen socket without a proxy,
// the announce timer with its queue of prioritised torrents, the peers found and its log.
#include "quillon/aux/session_impl.hpp"

#include <algorithm>

#include "quillon/aux/lsd.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/network_alerts.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

auto session_impl::lsd_announce_handler()
{
    // A wait cancelled by re-arming only counts.
    return [self = shared_from_this()](error_code const& ec) { self->wrap(&session_impl::on_lsd_announce, ec); };
}

bool session_impl::has_lsd() const
{
    return std::any_of(m_listen_sockets.begin(), m_listen_sockets.end(), [](auto const& ls) { return bool(ls->lsd); });
}

void session_impl::start_lsd()
{
    for (auto const& ls : m_listen_sockets)
    {
        if ((ls->flags & listen_socket_flags::proxy) != 0 || ls->lsd) continue;
        ls->lsd = std::make_shared<lsd>(m_io_context, *this, ls->local_endpoint.address(), ls->netmask);
        error_code ec;
        ls->lsd->start(ec);
        if (!ec) continue;
        if (m_alerts.should_post<lsd_error_alert>())
            m_alerts.emplace_alert<lsd_error_alert>(ec, ls->local_endpoint.address());
        ls->lsd->close();
        ls->lsd.reset();
    }
    update_lsd_announce_interval();
}

void session_impl::stop_lsd()
{
    for (auto const& ls : m_listen_sockets)
    {
        if (!ls->lsd) continue;
        ls->lsd->close();
        ls->lsd.reset();
    }
}

void session_impl::update_lsd()
{
    if (m_settings.get_bool(settings_pack::enable_lsd))
        start_lsd();
    else
        stop_lsd();
}

void session_impl::update_lsd_announce_interval()
{
    if (!has_lsd())
    {
        session_log("not starting LSD announce timer: LSD disabled");
        return;
    }
    if (m_abort) return;
    m_lsd_announces.rearm(m_settings.get_int(settings_pack::local_service_announce_interval), int(m_torrents.size()),
                          lsd_announce_handler());
}

void session_impl::on_lsd_announce(error_code const& ec)
{
    m_stats_counters.inc_stats_counter(counters::on_lsd_counter, 1);
    if (ec || m_abort) return;
    update_lsd_announce_interval();
    if (std::shared_ptr<torrent> const t = m_lsd_announces.next(m_torrents.torrents())) t->lsd_announce();
}

void session_impl::on_lsd_peer(boost::asio::ip::tcp::endpoint const& peer, sha1_hash const& info_hash)
{
    m_stats_counters.inc_stats_counter(counters::on_lsd_peer_counter, 1);
    std::shared_ptr<torrent> const t = find_torrent(info_hash_t(info_hash)).lock();
    if (!t) return;
    if (t->torrent_file().priv() || (t->is_i2p() && !m_settings.get_bool(settings_pack::allow_i2p_mixed))) return;

    // A peer that announced the torrent's v2 hash (its first 20 bytes) speaks v2.
    peer_hints_t const hints = info_hash == t->info_hashes().v1 ? peer_hints_t{} : peer_hints::v2;
    t->add_peer(peer, peer_info::lsd, hints);
    if (t->should_log()) t->debug_log("lsd add_peer() [ %s ]", print_endpoint(peer).c_str());
    t->connect_boost_candidates();
    if (m_alerts.should_post<lsd_peer_alert>()) m_alerts.emplace_alert<lsd_peer_alert>(t->alert_origin(), peer);
}

bool session_impl::should_log_lsd() const { return should_log(); }

void session_impl::log_lsd(char const* msg) const
{
    if (should_log_lsd()) m_alerts.emplace_alert<log_alert>(msg);
}

void session_impl::announce_lsd(sha1_hash const& info_hash, int const port)
{
    for (auto const& ls : m_listen_sockets)
        if (ls->lsd) ls->lsd->announce(info_hash, port);
}

void session_impl::prioritize_lsd(std::weak_ptr<torrent> t)
{
    if (m_abort) return;
    if (auto const locked = t.lock(); locked && should_log())
        session_log("prioritizing LSD announce: \"%s\"", locked->name().c_str());
    m_lsd_announces.prioritize(std::move(t), lsd_announce_handler());
}

} // namespace quillon::aux
