// The session's connect pass: how many outgoing connections to attempt each second, and which of
// the torrents that want peers make them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "quillon/aux/counters.hpp"

namespace quillon::aux {

struct connect_limits
{
    // `connection_speed`: attempts per pass.
    int speed;
    int connections_limit;
    // `connect_seed_every_n_download`.
    int seed_every_n_download;
    bool smooth_connects;
};

// The torrent answers want_peers() and connect_one_peer() -> true when an attempt started.
template <typename Torrent>
class peer_connector
{
public:
    // Attempts torrents made on their own, taken from the next pass's budget.
    void inc_boost_connections(counters& stats) noexcept
    {
        ++m_boost_connections;
        stats.inc_stats_counter(counters::boost_connection_attempts, 1);
    }
    int boost_connections() const noexcept { return m_boost_connections; }

    // The torrent is served first by the next passes, up to 9 times while it wants peers.
    void prioritize(std::weak_ptr<Torrent> t) { m_priority.emplace_back(std::move(t), 10); }

    // One pass over the two want-peers lists, which attempts may change; `num_connections()` is
    // asked again after every attempt.
    template <typename NumConnections>
    void connect_more_peers(std::vector<Torrent*> const& downloading, std::vector<Torrent*> const& finished,
                            connect_limits const& limits, NumConnections num_connections, counters& stats)
    {
        if (num_connections() >= limits.connections_limit) return;

        int budget = limits.speed;
        if (m_boost_connections > 0)
        {
            if (budget < m_boost_connections)
            {
                m_boost_connections -= budget;
                return;
            }
            budget -= m_boost_connections;
            m_boost_connections = 0;
        }
        if (budget <= 0) return;

        // Ramp up gently: at most half of the room left per pass.
        if (limits.smooth_connects)
        {
            std::int64_t const room =
                std::min<std::int64_t>(std::int64_t(limits.connections_limit) - num_connections(), 2147483646);
            budget = int(std::min<std::int64_t>(budget, (room + 1) / 2));
        }
        if ((downloading.empty() && finished.empty()) || budget <= 0) return;

        int const torrents = int(downloading.size() + finished.size());
        int misses = 0;
        for (;;)
        {
            if (m_next_downloading >= int(downloading.size())) m_next_downloading = 0;
            if (m_next_finished >= int(finished.size())) m_next_finished = 0;

            Torrent* t = next_prioritised();
            if (t == nullptr)
            {
                if ((m_download_connect_count >= limits.seed_every_n_download && !finished.empty())
                    || downloading.empty())
                {
                    t = finished[std::size_t(m_next_finished++)];
                    m_download_connect_count = 0;
                }
                else
                {
                    t = downloading[std::size_t(m_next_downloading++)];
                    ++m_download_connect_count;
                }
            }

            if (t->connect_one_peer())
            {
                --budget;
                stats.inc_stats_counter(counters::connection_attempts, 1);
                misses = 0;
            }
            ++misses;

            if (budget == 0 || (downloading.empty() && finished.empty()) || misses > torrents + 1
                || num_connections() >= limits.connections_limit)
                return;
        }
    }

private:
    // The front torrent while its count lasts and it wants peers; spent entries are dropped.
    Torrent* next_prioritised()
    {
        while (!m_priority.empty())
        {
            auto& front = m_priority.front();
            if (--front.second > 0)
            {
                if (auto t = front.first.lock(); t && t->want_peers()) return t.get();
            }
            m_priority.pop_front();
        }
        return nullptr;
    }

    int m_boost_connections = 0;
    std::deque<std::pair<std::weak_ptr<Torrent>, int>> m_priority;
    int m_next_downloading = 0;
    int m_next_finished = 0;
    // Downloading torrents served since a finished one was.
    int m_download_connect_count = 0;
};

} // namespace quillon::aux
