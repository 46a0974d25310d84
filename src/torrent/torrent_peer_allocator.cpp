// Fixed-size pools of peer-list entries, one per address kind.
#include "quillon/aux/torrent_peer_allocator.hpp"

#include "quillon/aux/torrent_peer.hpp"

namespace quillon::aux {

// Gives each entry kind its own pool, sized for that type, from which allocate() hands out raw
// storage and to which free() returns it after running the matching destructor.
torrent_peer_allocator::torrent_peer_allocator()
    : m_pools{boost::pool<>(sizeof(ipv4_peer), block_entries), boost::pool<>(sizeof(ipv6_peer), block_entries),
              boost::pool<>(sizeof(i2p_peer), block_entries), boost::pool<>(sizeof(rtc_peer), block_entries)}
{}

void* torrent_peer_allocator::allocate(int type)
{
    if (type < ipv4_peer_type || type > rtc_peer_type) return nullptr;
    auto& pool = m_pools[type];
    void* storage = pool.malloc();
    // boost::pool doubles its next block after each one it adds; setting the size back keeps
    // blocks at block_entries entries.
    pool.set_next_size(block_entries);
    return storage;
}

// The kind bits live in the entry, so they are read before its destructor runs.
void torrent_peer_allocator::free(torrent_peer* entry)
{
    if (entry->is_v6)
    {
        static_cast<ipv6_peer*>(entry)->~ipv6_peer();
        m_pools[ipv6_peer_type].free(entry);
    }
    else if (entry->is_i2p)
    {
        static_cast<i2p_peer*>(entry)->~i2p_peer();
        m_pools[i2p_peer_type].free(entry);
    }
    else if (entry->is_rtc)
    {
        static_cast<rtc_peer*>(entry)->~rtc_peer();
        m_pools[rtc_peer_type].free(entry);
    }
    else
    {
        static_cast<ipv4_peer*>(entry)->~ipv4_peer();
        m_pools[ipv4_peer_type].free(entry);
    }
}

} // namespace quillon::aux
