// A per-address rate limit in front of the DHT: an address that sends too many messages within ten
// seconds is ignored for a while.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "quillon/address.hpp"
#include "quillon/time.hpp"

namespace quillon::dht {

class dht_logger;

class dos_blocker
{
public:
    // False when the message from addr is to be dropped. Logs each ban once.
    bool incoming(address const& addr, time_point now, dht_logger* logger);

    // Messages per second an address may send on average over ten seconds; at least 1.
    void set_rate_limit(int limit) { m_message_rate_limit = std::max(limit, 1); }
    // Seconds a ban lasts; at least 1.
    void set_block_timer(int timeout) { m_block_timeout = std::max(timeout, 1); }

private:
    struct node_ban_entry
    {
        address src;
        time_point limit = time_point::min();
        std::int64_t count = 0;
    };

    int m_message_rate_limit = 5;
    int m_block_timeout = 300;
    // A fixed table: a flood of addresses evicts the least active one, and never allocates.
    std::array<node_ban_entry, 20> m_ban_nodes{};
};

} // namespace quillon::dht
