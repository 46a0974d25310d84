// Peer and DHT node lists packed into an alert string arena, one region per address family.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quillon/aux/endpoint_fwd.hpp"

#include "quillon/alert_string_arena.hpp"
#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

// A DHT node: its id and where it listens.
using dht_node = std::pair<sha1_hash, udp_endpoint>;

// Where a stored list lives. An empty region has offset -1; a list the arena refused has both
// counts 0.
struct packed_list
{
    std::int32_t v6_offset = -1;
    std::int32_t v6_count = 0;
    std::int32_t v4_offset = -1;
    std::int32_t v4_count = 0;

    int size() const noexcept { return v4_count + v6_count; }
};

// 6- and 18-byte records, each region in the order given.
packed_list store_peer_list(alert_string_arena& arena, std::span<tcp_endpoint const> peers);
// The IPv4 records first, then the IPv6 ones.
std::vector<tcp_endpoint> read_peer_list(alert_string_arena const& arena, packed_list const& list);

// 26- and 38-byte records: the 20 id bytes, then the endpoint. Like store_peer_list, it throws
// only when memory runs out; a list the arena refuses comes back empty.
packed_list store_node_list(alert_string_arena& arena, std::span<dht_node const> nodes);
// The IPv4 records first, then the IPv6 ones.
std::vector<dht_node> read_node_list(alert_string_arena const& arena, packed_list const& list);

} // namespace quillon::aux
