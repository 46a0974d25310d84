// The message a torrent's peer exchange sends every peer once a minute: the peers connected since
// the last one and those gone since, in a family of lists (IP endpoints, I2P digests) that knows
// how a peer is keyed, listed and encoded.
#pragma once

#include <chrono>
#include <set>
#include <span>
#include <vector>

#include "quillon/time.hpp"

namespace quillon {
class peer_connection_interface;
}

namespace quillon::aux {

class bt_peer_connection;

// A torrent rebuilds its message, and sends each peer one, at most this often.
inline constexpr auto pex_interval = std::chrono::seconds(60);

inline bool within_pex_interval(time_point now, time_point last)
{
    return last != time_point::min() && now - pex_interval < last;
}

// A connection of the torrent that a message may list: a BitTorrent connection (never a web
// seed's) past its handshake and not closing, made by us or told its listen port by the peer.
bt_peer_connection const* pex_listable(peer_connection_interface const* c);

// Lists provides: `candidate` (a connected peer as listed), `key_type` and static `key_of`
// (what tells peers apart), `max_added`, and add, drop and encode.
template <typename Lists>
class basic_pex_diff
{
public:
    using candidate = typename Lists::candidate;

    // The torrent plugin's tick: true at most once a minute, when the message is built again. The
    // minute restarts even when the torrent then has no peer to list.
    bool build_due(time_point now)
    {
        if (within_pex_interval(now, m_last_build_time)) return false;
        m_last_build_time = now;
        return true;
    }

    // From the connections listed now, in the torrent's order.
    void build(std::span<candidate const> connected)
    {
        Lists lists;
        std::set<typename Lists::key_type> dropped;
        dropped.swap(m_last_sent_peers);
        m_entries = 0;
        int added = 0;
        // Every connection is walked: one still connected never counts as dropped, and one beyond
        // the cut is not recorded as sent, so it is added next time. Peers are remembered as they
        // were listed, so a dropped entry names what the peer was told.
        for (candidate const& c : connected)
        {
            auto const& key = Lists::key_of(c);
            if (dropped.erase(key) > 0)
            {
                m_last_sent_peers.insert(key);
                continue;
            }
            if (added >= Lists::max_added) continue;
            m_last_sent_peers.insert(key);
            lists.add(c);
            ++added;
            ++m_entries;
        }
        for (auto const& key : dropped)
        {
            lists.drop(key);
            ++m_entries;
        }
        m_message = lists.encode();
    }

    // The bencoded dictionary, every key of the family present.
    std::vector<char> const& message() const noexcept { return m_message; }
    // Added plus dropped entries; 0 when there is nothing to send.
    int entries() const noexcept { return m_entries; }

private:
    time_point m_last_build_time = time_point::min();
    std::set<typename Lists::key_type> m_last_sent_peers;
    std::vector<char> m_message;
    int m_entries = 0;
};

// The first message to a peer: the connected peers, at most max_added, none dropped; `listed`
// is how many it names.
template <typename Lists>
std::vector<char> pex_full_list(std::span<typename Lists::candidate const> connected, int& listed)
{
    Lists lists;
    listed = 0;
    for (auto const& c : connected)
    {
        if (listed >= Lists::max_added) break;
        lists.add(c);
        ++listed;
    }
    return lists.encode();
}

} // namespace quillon::aux
