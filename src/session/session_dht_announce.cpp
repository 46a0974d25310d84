// The pacing of the torrents' DHT announces: one torrent per expiry of the announce timer, queued
// torrents first, the others in turn.
#include "quillon/aux/session_dht.hpp"

#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/kademlia/dht_tracker.hpp"

namespace quillon::aux {

// Runs a timer that renews itself: update_dht_announce_interval arms it with the handler made
// here, and on_dht_announce arms it again before it announces a torrent. The handler owns a share
// of the session, so the session stays alive while a wait is pending. A timer error, an aborted
// session or a missing DHT ends the chain until something arms the timer again.
auto session_dht::announce_handler()
{
    // A wait cancelled by re-arming only logs.
    return [ses = m_host.shared_session(), this](error_code const& ec) {
        m_host.guarded([this, &ec] { on_dht_announce(ec); });
    };
}

void session_dht::update_dht_announce_interval()
{
    if (!m_dht)
    {
        m_ses.session_log("not starting DHT announce timer: m_dht == nullptr");
        return;
    }
    if (m_ses.is_aborted())
    {
        m_ses.session_log("not starting DHT announce timer: m_abort set");
        return;
    }
    m_announces.rearm(m_ses.settings().get_int(settings_pack::dht_announce_interval), m_ses.num_torrents(),
                      announce_handler());
}

void session_dht::on_dht_announce(error_code const& ec)
{
    if (ec)
    {
        m_ses.session_log("aborting DHT announce timer (%d): %s", ec.value(), ec.message().c_str());
        return;
    }
    if (m_ses.is_aborted())
    {
        m_ses.session_log("aborting DHT announce timer: m_abort set");
        return;
    }
    if (!m_dht)
    {
        // Without a DHT the queued torrents are dropped and the timer is not renewed.
        m_announces.clear_queue();
        return;
    }
    // The timer is armed before the announce, so an announce that throws does not stop the pacing.
    // There may be no torrent to announce, hence the null check.
    update_dht_announce_interval();
    if (std::shared_ptr<torrent> const t = m_announces.next(m_host.torrents())) t->dht_announce();
}

void session_dht::prioritize_dht(std::weak_ptr<torrent> t)
{
    if (m_ses.is_aborted()) return;
    // The torrent is locked only to log its name; the queue receives the weak pointer.
    if (auto const tor = t.lock(); tor && m_ses.should_log())
        m_ses.session_log("prioritizing DHT announce: \"%s\"", tor->name().c_str());
    m_announces.prioritize(std::move(t), announce_handler());
}

void session_dht::dht_announce(sha1_hash const& info_hash, int port, dht::announce_flags_t flags,
                               std::function<void(std::vector<tcp_endpoint> const&)> done)
{
    // Without a DHT, done is dropped without being called.
    if (m_dht) m_dht->announce(info_hash, port, flags, std::move(done));
}

} // namespace quillon::aux
