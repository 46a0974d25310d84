// The pools torrents' peer lists take their entries from, one per kind of entry.
#pragma once

#include <boost/pool/pool.hpp>

namespace quillon::aux {

struct torrent_peer;

class torrent_peer_allocator_interface
{
public:
    enum peer_type_t
    {
        ipv4_peer_type = 0,
        ipv6_peer_type = 1,
        i2p_peer_type = 2,
        rtc_peer_type = 3,
    };

    // Uninitialised storage for an entry of that type; null for another type or without memory.
    virtual void* allocate(int type) = 0;
    // Destroys the entry (an i2p entry frees its destination) and keeps its storage for reuse.
    virtual void free(torrent_peer* entry) = 0;

protected:
    ~torrent_peer_allocator_interface() = default;
};

class torrent_peer_allocator final : public torrent_peer_allocator_interface
{
public:
    // Pools grow by this many entries at a time, never geometrically.
    static constexpr int block_entries = 500;

    torrent_peer_allocator();
    torrent_peer_allocator(torrent_peer_allocator const&) = delete;
    torrent_peer_allocator& operator=(torrent_peer_allocator const&) = delete;

    void* allocate(int type) override;
    void free(torrent_peer* entry) override;

private:
    boost::pool<> m_pools[4];
};

} // namespace quillon::aux
