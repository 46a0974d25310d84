// Storing peer and DHT node lists in an alert string arena and reading them back.
#include "quillon/aux/packed_endpoints.hpp"

#include <algorithm>
#include <limits>

#include "quillon/address.hpp"
#include "quillon/endpoint.hpp"

namespace quillon::aux {

namespace {

// Four address bytes and two for the port; the IPv6 record below has sixteen and two.
// read_endpoint steps by the same sizes.
constexpr int v4_endpoint_size = 6;
constexpr int v6_endpoint_size = 18;
constexpr int node_id_size = static_cast<int>(sha1_hash::size());

// Writes at out and moves it past the record, so calls can follow one another. The port goes high
// byte first whatever the machine's byte order: 6881 is 0x1AE1 and is stored as 0x1A, 0xE1.
template <typename Endpoint>
void write_endpoint(Endpoint const& ep, char*& out) noexcept
{
    write_address(ep.address(), out);
    std::uint16_t const port = ep.port();
    *out++ = static_cast<char>(port >> 8);
    *out++ = static_cast<char>(port & 0xff);
}

// A record carries no mark of its family, so the caller picks Address by the region it is reading.
// The wrong choice would misread this record and shift those after it.
template <typename Address, typename Endpoint>
Endpoint read_endpoint(char const*& in) noexcept
{
    // The endpoint is read before in moves, by 6 bytes for IPv4 or 18 for IPv6.
    Endpoint const ep = endpoint_from_bytes<Endpoint, Address>(in);
    in += std::tuple_size_v<typename Address::bytes_type> + 2;
    return ep;
}

// The bytes of `count` records, or -1 when that does not fit an allocation.
int region_size(std::size_t count, int record_size) noexcept
{
    // Dividing the limit avoids the overflow that multiplying first could cause. For 26-byte
    // records the largest count is 82595524.
    if (count > static_cast<std::size_t>(std::numeric_limits<int>::max() / record_size)) return -1;
    return static_cast<int>(count) * record_size;
}

// Stores every item as `prefix` bytes (written by write_prefix) and its endpoint, by family.
template <typename Item, typename EndpointOf, typename WritePrefix>
packed_list store_records(alert_string_arena& arena, std::span<Item const> items, int prefix, EndpointOf endpoint_of,
                          WritePrefix write_prefix)
{
    // Counting first gives the exact size of both regions, so each is allocated once and filled
    // without gaps.
    auto const v4_count = static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [&](Item const& i) { return endpoint_of(i).address().is_v4(); }));
    std::size_t const v6_count = items.size() - v4_count;
    int const v4_bytes = region_size(v4_count, prefix + v4_endpoint_size);
    int const v6_bytes = region_size(v6_count, prefix + v6_endpoint_size);
    // An empty list is the answer to failure here and below: a list is stored whole or not at all,
    // and readers need no separate error check.
    if (v4_bytes < 0 || v6_bytes < 0) return {};

    std::int32_t const v4_offset = arena.allocate(v4_bytes);
    std::int32_t const v6_offset = arena.allocate(v6_bytes);
    // An offset counts as a failure only if its region has items, so a list of one family isn't
    // lost over the empty region of the other.
    if ((v4_count > 0 && v4_offset < 0) || (v6_count > 0 && v6_offset < 0)) return {};

    // Both regions are reserved, so the storage no longer moves.
    char* v4_out = arena.ptr(v4_offset);
    char* v6_out = arena.ptr(v6_offset);
    for (Item const& i : items)
    {
        auto const& ep = endpoint_of(i);
        // out is a reference to one of the two cursors, so the writes advance that region's cursor
        // and leave the other alone. Items keep their relative order within a family.
        char*& out = ep.address().is_v4() ? v4_out : v6_out;
        write_prefix(i, out);
        write_endpoint(ep, out);
    }
    // The values are matched to the fields of packed_list by position, IPv6 first, although the
    // IPv4 region was allocated first.
    return {v6_offset, static_cast<std::int32_t>(v6_count), v4_offset, static_cast<std::int32_t>(v4_count)};
}

// Reads the IPv4 region, then the IPv6 one; make(prefix bytes, endpoint) builds an item.
template <typename Item, typename Endpoint, typename Make>
std::vector<Item> read_records(alert_string_arena const& arena, packed_list const& list, int prefix, Make make)
{
    // Items stored as A (IPv6), B (IPv4), C (IPv4) come back as B, C, A. An empty list skips both
    // loops and gives an empty vector.
    std::vector<Item> ret;
    ret.reserve(static_cast<std::size_t>(list.size()));
    char const* in = arena.ptr(list.v4_offset);
    for (int i = 0; i < list.v4_count; ++i)
    {
        char const* const start = in;
        in += prefix;
        // start is a separate copy of the pointer, so it still marks the prefix after
        // read_endpoint has moved in, in whichever order the arguments are evaluated.
        ret.push_back(make(start, read_endpoint<boost::asio::ip::address_v4, Endpoint>(in)));
    }
    in = arena.ptr(list.v6_offset);
    for (int i = 0; i < list.v6_count; ++i)
    {
        char const* const start = in;
        in += prefix;
        ret.push_back(make(start, read_endpoint<boost::asio::ip::address_v6, Endpoint>(in)));
    }
    return ret;
}

} // namespace

packed_list store_peer_list(alert_string_arena& arena, std::span<tcp_endpoint const> peers)
{
    // Peers have no prefix, so its size is 0 and the writer does nothing. The reference return
    // type spares a copy of the endpoint at each call.
    return store_records(
        arena, peers, 0, [](tcp_endpoint const& ep) -> tcp_endpoint const& { return ep; },
        [](tcp_endpoint const&, char*&) {});
}

std::vector<tcp_endpoint> read_peer_list(alert_string_arena const& arena, packed_list const& list)
{
    return read_records<tcp_endpoint, tcp_endpoint>(arena, list, 0,
                                                    [](char const*, tcp_endpoint const& ep) { return ep; });
}

packed_list store_node_list(alert_string_arena& arena, std::span<dht_node const> nodes)
{
    // The ID is the prefix, which makes a node 26 bytes for IPv4 and 38 for IPv6. The writer must
    // advance out by exactly node_id_size, or the endpoint would land in the wrong place.
    return store_records(
        arena, nodes, node_id_size, [](dht_node const& n) -> udp_endpoint const& { return n.second; },
        [](dht_node const& n, char*& out) { out = std::copy(n.first.begin(), n.first.end(), out); });
}

std::vector<dht_node> read_node_list(alert_string_arena const& arena, packed_list const& list)
{
    // The ID is rebuilt from the record's first 20 bytes. The prefix size must equal the one used
    // by store_node_list, since nothing in the arena records it.
    return read_records<dht_node, udp_endpoint>(
        arena, list, node_id_size, [](char const* id, udp_endpoint const& ep) { return dht_node(sha1_hash(id), ep); });
}

} // namespace quillon::aux
