// Peer and node lists in the alert arena: record sizes and bytes, family order, empty and refused lists.
#include "quillon/aux/packed_endpoints.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "alerts/alert_test_support.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace quillon::aux {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

sha1_hash const id_a = test::digest_from_hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
sha1_hash const id_b = test::digest_from_hex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3");
sha1_hash const id_c = test::digest_from_hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3");

// The length is passed in because records contain zero bytes. The view borrows the arena's memory,
// so it must not outlive the arena; callers here take it only after the last store.
std::string_view bytes_at(alert_string_arena const& arena, std::int32_t offset, std::size_t n)
{
    return {arena.ptr(offset), n};
}

TEST(store_node_list, writes_26_and_38_byte_records_by_family)
{
    alert_string_arena arena;
    dht_node const v6{id_a, udp::endpoint(make_address("2001:db8::1"), 0x1a2b)};
    dht_node const v4{id_b, udp::endpoint(make_address("1.2.3.4"), 0x0102)};
    dht_node const v4_second{id_c, udp::endpoint(make_address("5.6.7.8"), 65535)};
    // The IPv6 node comes first in the input, so a list that merely kept the input order would be
    // told apart from one grouped by family.
    std::vector const nodes = {v6, v4, v4_second};

    packed_list const list = store_node_list(arena, nodes);
    EXPECT_EQ(list.v4_count, 2);
    EXPECT_EQ(list.v6_count, 1);
    EXPECT_EQ(list.size(), 3);
    // An IPv4 record is 20 bytes of id, 4 of address and 2 of port, which makes 26; an IPv6 record
    // has a 16-byte address and takes 38. The three nodes fill 90 bytes with no padding.
    EXPECT_EQ(arena.size(), 2 * 26 + 38);
    // The IPv4 region is reserved first.
    EXPECT_EQ(list.v4_offset, 0);
    EXPECT_EQ(list.v6_offset, 2 * 26);

    // The port goes out high byte first, so 0x0102 becomes 01 then 02.
    std::string const v4_record = std::string(id_b.data(), 20) + "\x01\x02\x03\x04\x01\x02";
    EXPECT_EQ(bytes_at(arena, list.v4_offset, 26), v4_record);
    std::string v6_record(id_a.data(), 20);
    // The address is 4 leading bytes, 11 zeros and a final 1, 16 in all, followed by port 0x1a2b.
    // The zeros are built by count because a plain literal would end at the first one.
    v6_record += std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01" + "\x1a\x2b";
    EXPECT_EQ(bytes_at(arena, list.v6_offset, 38), v6_record);

    // Reading gives the IPv4 nodes first, and within a family the input order is kept.
    EXPECT_EQ(read_node_list(arena, list), (std::vector{v4, v4_second, v6}));
}

TEST(store_node_list, empty_list_reserves_nothing)
{
    alert_string_arena arena;
    packed_list const list = store_node_list(arena, std::vector<dht_node>());
    EXPECT_EQ(list.v4_offset, -1);
    EXPECT_EQ(list.v6_offset, -1);
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(arena.size(), 0);
    EXPECT_TRUE(read_node_list(arena, list).empty());
}

TEST(store_node_list, a_refused_region_empties_both)
{
    dht_node const v4{id_a, udp::endpoint(make_address("1.2.3.4"), 1)};
    dht_node const v6{id_b, udp::endpoint(make_address("::2"), 2)};
    struct
    {
        std::int64_t limit;
        std::vector<dht_node> nodes;
        int stored;
    } const cases[] = {
        {26 + 38 + 1, {v4, v6}, 2},
        {26 + 38, {v4, v6}, 0}, // the arena may not reach its limit
        {26 + 37, {v4, v6}, 0}, // IPv4 fits, IPv6 does not
        {26, {v4, v6}, 0},      // IPv4 is refused
        {26, {v6}, 0},
        {27, {v4}, 1},
    };
    for (auto const& c : cases)
    {
        alert_string_arena arena(c.limit);
        packed_list const list = store_node_list(arena, c.nodes);
        // A refusal leaves nothing readable from either family, even when IPv4 alone had room:
        // with a limit of 63 its 26 bytes fit, yet the list still reports 0.
        EXPECT_EQ(list.size(), c.stored) << c.limit;
        EXPECT_EQ(read_node_list(arena, list).size(), std::size_t(c.stored)) << c.limit;
    }
}

TEST(store_peer_list, writes_6_and_18_byte_records_by_family)
{
    alert_string_arena arena;
    tcp::endpoint const v6(make_address("fe80::1"), 443);
    tcp::endpoint const v4(make_address("127.0.0.1"), 0x1234);
    // The same IPv6 peer is passed twice and must come back twice, since duplicates are not
    // merged.
    packed_list const list = store_peer_list(arena, std::vector{v6, v4, v6});
    // Peers have no id, so a record is address plus port: 4 + 2 = 6 bytes and 16 + 2 = 18, which
    // gives 42 here.
    EXPECT_EQ(arena.size(), 6 + 2 * 18);
    EXPECT_EQ(bytes_at(arena, list.v4_offset, 6), std::string_view("\x7f\x00\x00\x01\x12\x34", 6));
    EXPECT_EQ(read_peer_list(arena, list), (std::vector{v4, v6, v6}));
}

} // namespace
} // namespace quillon::aux
