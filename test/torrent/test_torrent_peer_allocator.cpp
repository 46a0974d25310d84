// The entry pools: one per address kind, growing in blocks of 500, storage reused.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <vector>

#include "quillon/aux/torrent_peer.hpp"
#include "quillon/aux/torrent_peer_allocator.hpp"

using namespace quillon;

TEST(torrent_peer_allocator, only_the_four_kinds)
{
    aux::torrent_peer_allocator a;
    EXPECT_EQ(a.allocate(4), nullptr);
    EXPECT_EQ(a.allocate(-1), nullptr);
    for (int type = 0; type < 4; ++type)
    {
        void* storage = a.allocate(type);
        ASSERT_NE(storage, nullptr);
        aux::torrent_peer* entry = nullptr;
        aux::tcp_endpoint const v4(boost::asio::ip::make_address("1.2.3.4"), 1);
        aux::tcp_endpoint const v6(boost::asio::ip::make_address("::2"), 1);
        switch (type)
        {
        case 0: entry = new (storage) aux::ipv4_peer(v4, true, {}); break;
        case 1: entry = new (storage) aux::ipv6_peer(v6, true, {}); break;
        // The destination lives outside the pool and goes with the entry.
        case 2: entry = new (storage) aux::i2p_peer("a-long-destination-string.b32.i2p", true, {}); break;
        default: entry = new (storage) aux::rtc_peer(v6, {}); break;
        }
        a.free(entry);
        // Freed storage is handed out again for the same kind.
        EXPECT_EQ(a.allocate(type), storage) << type;
    }
}

TEST(torrent_peer_allocator, grows_in_blocks_of_500)
{
    aux::torrent_peer_allocator a;
    std::vector<char*> entries;
    for (int i = 0; i < 1000; ++i) entries.push_back(static_cast<char*>(a.allocate(0)));
    auto const size = static_cast<std::ptrdiff_t>(sizeof(aux::ipv4_peer));
    // The first 500 come from one block, and so do the next 500.
    for (int half = 0; half < 2; ++half)
    {
        auto const first = entries.begin() + half * 500;
        auto const [lo, hi] = std::minmax_element(first, first + 500);
        EXPECT_LT(*hi - *lo, 500 * size) << half;
    }
}
