// The pacing of the torrents' DHT announces: one torrent per expiry of the announce timer, queued
// torrents first, the others in turn; and the delay rule it shares with local discovery.
#include "quillon/aux/session_impl.hpp"

#include <algorithm>
#include <chrono>

#include "quillon/aux/torrent.hpp"
#include "quillon/kademlia/dht_tracker.hpp"

namespace quillon::aux {

namespace {

// However short the interval would be, a queued torrent waits no longer than this.
constexpr std::chrono::milliseconds max_queued_delay(4000);

} // namespace

std::chrono::milliseconds announce_timer_delay(int interval_seconds, int num_torrents, bool torrents_queued)
{
    std::chrono::milliseconds delay(std::max(1, interval_seconds * 1000 / std::max(1, num_torrents)));
    return torrents_queued ? std::min(delay, max_queued_delay) : delay;
}

void session_impl::update_dht_announce_interval()
{
    if (!m_dht)
    {
        session_log("not starting DHT announce timer: m_dht == nullptr");
        return;
    }
    m_dht_interval_torrent_count = int(m_torrents.size());
    if (m_abort)
    {
        session_log("not starting DHT announce timer: m_abort set");
        return;
    }
    arm_dht_announce_timer(announce_timer_delay(m_settings.get_int(settings_pack::dht_announce_interval),
                                                m_dht_interval_torrent_count, !m_dht_torrents.empty()));
}

void session_impl::arm_dht_announce_timer(std::chrono::milliseconds const delay)
{
    // Re-arming cancels the wait in flight, whose handler then only logs.
    m_dht_announce_timer.expires_after(delay);
    m_dht_announce_timer.async_wait(
        [self = shared_from_this()](error_code const& ec) { self->wrap(&session_impl::on_dht_announce, ec); });
}

void session_impl::on_dht_announce(error_code const& ec)
{
    if (ec)
    {
        session_log("aborting DHT announce timer (%d): %s", ec.value(), ec.message().c_str());
        return;
    }
    if (m_abort)
    {
        session_log("aborting DHT announce timer: m_abort set");
        return;
    }
    if (!m_dht)
    {
        m_dht_torrents.clear();
        return;
    }
    update_dht_announce_interval();

    while (!m_dht_torrents.empty())
    {
        std::shared_ptr<torrent> const t = m_dht_torrents.front().lock();
        m_dht_torrents.pop_front();
        if (!t) continue;
        t->dht_announce();
        return;
    }
    if (m_torrents.empty()) return;
    if (m_next_dht_torrent >= m_torrents.size()) m_next_dht_torrent = 0;
    m_torrents.torrents()[m_next_dht_torrent]->dht_announce();
    if (++m_next_dht_torrent >= m_torrents.size()) m_next_dht_torrent = 0;
}

void session_impl::prioritize_dht(std::weak_ptr<torrent> t)
{
    if (m_abort) return;
    m_dht_torrents.push_back(t);
    if (auto const tor = t.lock(); tor && should_log())
        session_log("prioritizing DHT announce: \"%s\"", tor->name().c_str());
    // The first queued torrent announces at once.
    if (m_dht_torrents.size() == 1) arm_dht_announce_timer(std::chrono::milliseconds(0));
}

void session_impl::dht_announce(sha1_hash const& info_hash, int port, dht::announce_flags_t flags,
                                std::function<void(std::vector<tcp_endpoint> const&)> done)
{
    if (m_dht) m_dht->announce(info_hash, port, flags, std::move(done));
}

} // namespace quillon::aux
