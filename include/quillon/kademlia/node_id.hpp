// DHT node ids and the XOR metric between them; ids derived from and checked against an address
// (BEP 42), secret ids, prefix masks and the compact node entry.
#pragma once

#include <cstdint>
#include <span>

#include <boost/asio/ip/udp.hpp>

#include "quillon/address.hpp"
#include "quillon/sha1_hash.hpp"

namespace quillon::dht {

// A node id or a lookup target; byte 0 holds the most significant bits.
using node_id = sha1_hash;

// A node as a "nodes" or "nodes6" entry names it.
struct node_endpoint
{
    node_id id;
    boost::asio::ip::udp::endpoint ep;
};

// a XOR b: smaller is closer.
node_id distance(node_id const& a, node_id const& b) noexcept;

// True when a is strictly closer to ref than b.
bool compare_ref(node_id const& a, node_id const& b, node_id const& ref) noexcept;

// 159 minus the common prefix length of a and b, never below 0: equal ids and ids that differ
// only in the last bit both give 0.
int distance_exp(node_id const& a, node_id const& b) noexcept;

// The smallest distance_exp of target and an id of the list; 160 for an empty list.
int min_distance_exp(node_id const& target, std::span<node_id const> ids) noexcept;

// The BEP 42 id of an address: 21 bits of CRC-32C of the masked address (IPv6: its first 8
// bytes) with the low three bits of r, random bits after them, and r as the last byte.
node_id generate_id_impl(address const& ip, std::uint8_t r);

// generate_id_impl with a random r.
node_id generate_id(address const& ip);

// True when the id fits the source address under BEP 42; any id fits a local or private address.
bool verify_id(node_id const& nid, address const& source_ip);

// SHA-1 of 20 random bytes.
node_id generate_random_id();

// A random id carrying this process's secret mark (aux::make_id_secret).
node_id generate_secret_id();

// The first `bits` bits (0 to 160) set, the rest clear.
node_id generate_prefix_mask(int bits) noexcept;

// The bits of `prefix` where mask is set, the bits of `rest` elsewhere.
node_id merge_under_mask(node_id const& prefix, node_id const& rest, node_id const& mask) noexcept;

// Reads one compact entry (20 id bytes, 4 or 16 address bytes, port high byte first) and moves
// `in` past it; the caller checked that 26 (IPv4) or 38 (IPv6) bytes remain.
node_endpoint read_node_entry(char const*& in, bool v6);

} // namespace quillon::dht
