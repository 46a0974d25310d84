// The saved DHT state (node ids per local address, nodes to bootstrap from) and its bencoded form.
#pragma once

#include "quillon/address.hpp"
#include "quillon/entry.hpp"
#include "quillon/sha1_hash.hpp"

#include <boost/asio/ip/udp.hpp>

#include <string_view>
#include <utility>
#include <vector>

namespace quillon {

class bdecode_node;

namespace dht {

// The id a DHT node used on each local address; the unspecified IPv4 address when the address
// is not known.
using node_ids_t = std::vector<std::pair<address, sha1_hash>>;

struct dht_state
{
    node_ids_t nids;
    std::vector<boost::asio::ip::udp::endpoint> nodes;
    std::vector<boost::asio::ip::udp::endpoint> nodes6;

    // Empties all three lists and gives their memory back.
    void clear();
};

// Never fails: whatever is malformed reads as empty.
dht_state read_dht_state(bdecode_node const& e);

// "node-id" always (a list, possibly empty); "nodes" and "nodes6" only when they hold endpoints.
entry save_dht_state(dht_state const& s);

// The value under key: one 20-byte id string (for the unspecified IPv4 address), or a list of
// strings of the id followed by 4 or 16 address bytes; other elements are skipped.
node_ids_t extract_node_ids(bdecode_node const& e, std::string_view key);

// Compact endpoints of 6 or 18 bytes; the length decides the family. Other lengths are skipped,
// and the first element that is not a string ends the list.
std::vector<boost::asio::ip::udp::endpoint> read_endpoint_list(bdecode_node const& list);

// A list with each endpoint's address bytes followed by its port, high byte first.
entry save_endpoint_list(std::vector<boost::asio::ip::udp::endpoint> const& endpoints);

} // namespace dht
} // namespace quillon
