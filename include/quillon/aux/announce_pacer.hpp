// The pace of one kind of announce (DHT, local discovery) over the session's torrents: one torrent
// per expiry of a timer, torrents that asked to go early first, the others in turn.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quillon::aux {

// The wait between two torrents' DHT or local-discovery announces: the interval spread over the
// torrents, at least 1 ms, at most 4 s while torrents are queued for an early announce.
std::chrono::milliseconds announce_timer_delay(int interval_seconds, int num_torrents, bool torrents_queued);

template <typename Torrent>
class announce_pacer
{
public:
    explicit announce_pacer(boost::asio::io_context& ios) : m_timer(ios) {}

    // Spreads the interval over `num_torrents` and arms the timer; re-arming cancels the wait in
    // flight, whose handler then gets operation_aborted.
    template <typename Handler>
    void rearm(int interval_seconds, int num_torrents, Handler&& handler)
    {
        m_interval_torrent_count = num_torrents;
        arm(announce_timer_delay(interval_seconds, num_torrents, !m_queue.empty()), std::forward<Handler>(handler));
    }

    // Past 40 torrents the interval is short enough not to need following every change.
    bool interval_outdated(int num_torrents) const noexcept
    {
        return m_interval_torrent_count < 40 && m_interval_torrent_count != num_torrents;
    }

    // Queues a torrent to announce before the others; the first one queued announces at once.
    template <typename Handler>
    void prioritize(std::weak_ptr<Torrent> t, Handler&& handler)
    {
        m_queue.push_back(std::move(t));
        if (m_queue.size() == 1) arm(std::chrono::milliseconds(0), std::forward<Handler>(handler));
    }

    // The torrent whose turn it is: the first queued one still alive, else the next of `torrents`
    // in turn; null when there is none.
    std::shared_ptr<Torrent> next(std::vector<std::shared_ptr<Torrent>> const& torrents)
    {
        while (!m_queue.empty())
        {
            std::shared_ptr<Torrent> t = m_queue.front().lock();
            m_queue.pop_front();
            if (t) return t;
        }
        if (torrents.empty()) return nullptr;
        if (m_next >= torrents.size()) m_next = 0;
        std::shared_ptr<Torrent> t = torrents[m_next];
        if (++m_next >= torrents.size()) m_next = 0;
        return t;
    }

    // A torrent left the registry: the cursor must not point past its end.
    void torrent_removed(std::size_t num_torrents) noexcept
    {
        if (m_next == num_torrents) m_next = 0;
    }

    void clear_queue() noexcept { m_queue.clear(); }
    void cancel() noexcept { m_timer.cancel(); }

private:
    template <typename Handler>
    void arm(std::chrono::milliseconds delay, Handler&& handler)
    {
        m_timer.expires_after(delay);
        m_timer.async_wait(std::forward<Handler>(handler));
    }

    boost::asio::steady_timer m_timer;
    std::deque<std::weak_ptr<Torrent>> m_queue;
    // Round-robin cursor into the registry's torrent array.
    std::size_t m_next = 0;
    // The number of torrents the interval was last spread over.
    int m_interval_torrent_count = 0;
};

} // namespace quillon::aux
