// The DHT's per-address rate limit: a window of ten seconds per address, a ban once the count
// reaches ten times the rate within it.
#include "quillon/kademlia/dos_blocker.hpp"

#include <chrono>
#include <cstdint>

#include "quillon/kademlia/dht_observer.hpp"

namespace quillon::dht {

namespace {

constexpr time_duration window = std::chrono::seconds(10);

} // namespace

bool dos_blocker::incoming(address const& addr, time_point now, dht_logger* logger)
{
    // In 64 bits: ten times the largest rate limit passes the int range, and an address under so high
    // a limit counts on past it.
    std::int64_t const ban_at = std::int64_t{m_message_rate_limit} * 10;
    node_ban_entry* least = &m_ban_nodes[0];
    for (node_ban_entry& e : m_ban_nodes)
    {
        if (e.src == addr)
        {
            ++e.count;
            if (e.count < ban_at) return true;
            if (now >= e.limit)
            {
                e.count = 0;
                e.limit = now + window;
                return true;
            }
            if (e.count == ban_at)
            {
                if (logger != nullptr && logger->should_log(dht_logger::tracker))
                {
                    auto const since =
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - e.limit + window).count();
                    logger->log(dht_logger::tracker, "BANNING PEER [ ip: %s time: %d ms count: %lld ]",
                                print_address(addr).c_str(), int(since), static_cast<long long>(e.count));
                }
                e.limit = now + std::chrono::seconds(m_block_timeout);
            }
            return false;
        }
        if (e.count < least->count || (e.count == least->count && e.limit < least->limit)) least = &e;
    }

    least->src = addr;
    least->count = 1;
    least->limit = now + window;
    return true;
}

} // namespace quillon::dht
