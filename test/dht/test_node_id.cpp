// Node ids: the XOR metric, BEP 42 ids from addresses, secret ids, prefix masks and compact entries.
#include "quillon/kademlia/node_id.hpp"

#include "quillon/aux/secret_id.hpp"
#include "quillon/hex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::dht {
namespace {

// Takes 40 hex digits, two for each of the 20 bytes. A failed parse is reported but does not end
// the test, so the caller still gets an id to work with.
node_id id_from_hex(std::string const& hex)
{
    node_id id;
    EXPECT_TRUE(from_hex(hex, id.data()));
    return id;
}

// Only bit `bit` set, counted from the most significant bit of byte 0.
node_id single_bit(int bit)
{
    // Rests on a default id being all zeros, since only one byte is written afterwards.
    node_id id;
    // Bit 100, for example, lands in byte 12 (100 / 8) as 0x80 >> 4 = 0x08.
    id[static_cast<std::size_t>(bit / 8)] = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    return id;
}

TEST(node_id, distance_exp_counts_the_common_prefix)
{
    // The value of `a` does not matter: `b` becomes `a` with one bit flipped, so the XOR of the
    // two leaves just that bit.
    node_id const a = id_from_hex("0123456789abcdef0123456789abcdef01234567");
    struct row
    {
        int differing_bit;
        int expected;
    };
    // The result is 159 minus the index of the differing bit. Bits 31 and 32 lie on either side of
    // a four-byte boundary, where a word-wise count could slip.
    for (row const r : {row{0, 159}, row{1, 158}, row{8, 151}, row{31, 128}, row{32, 127}, row{158, 1}, row{159, 0}})
    {
        node_id const b = distance(a, single_bit(r.differing_bit));
        EXPECT_EQ(distance_exp(a, b), r.expected) << r.differing_bit;
        EXPECT_EQ(distance_exp(b, a), r.expected) << r.differing_bit;
    }
    // Equal ids give the same 0 as ids that differ in the last bit alone, so 0 does not prove
    // equality.
    EXPECT_EQ(distance_exp(a, a), 0);
}

TEST(node_id, min_distance_exp_takes_the_closest_and_160_for_none)
{
    node_id const target;
    // 160 is one above the largest exponent two ids can have, so an empty list cannot be mistaken
    // for a real distance.
    EXPECT_EQ(min_distance_exp(target, {}), 160);
    std::vector<node_id> const ids = {single_bit(3), single_bit(100), single_bit(40)};
    // The target is all zeros, so the id with bit 100 is nearest: 159 - 100 = 59. The span below
    // holds bit 3 alone, hence 156.
    EXPECT_EQ(min_distance_exp(target, ids), 59);
    EXPECT_EQ(min_distance_exp(target, std::span(ids).first(1)), 156);
}

TEST(node_id, compare_ref_is_a_strict_order_by_xor_distance)
{
    // XORed with `ref`, `near` leaves bit 159, `middle` leaves bits 31 and 159, and `far` leaves
    // bit 0. So the order is near, middle, far, although `far` is the smallest of them as a plain
    // number.
    node_id const ref = id_from_hex("8000000000000000000000000000000000000001");
    node_id const near = id_from_hex("8000000000000000000000000000000000000000");
    node_id const far = id_from_hex("0000000000000000000000000000000000000001");
    node_id const middle = id_from_hex("8000000100000000000000000000000000000000");
    EXPECT_TRUE(compare_ref(near, far, ref));
    EXPECT_FALSE(compare_ref(far, near, ref));
    EXPECT_TRUE(compare_ref(middle, far, ref));
    EXPECT_TRUE(compare_ref(near, middle, ref));
    // An id never sorts before itself, whatever the reference; std::sort needs that of its
    // comparison.
    for (node_id const& r : {ref, near, far, node_id()})
    {
        EXPECT_FALSE(compare_ref(middle, middle, r));
        EXPECT_FALSE(compare_ref(ref, ref, r));
    }
}

TEST(node_id, bep42_ids_follow_the_published_examples)
{
    // The example table of BEP 42: address, r, first three id bytes (the low three bits of the
    // third are random).
    struct row
    {
        char const* ip;
        std::uint8_t r;
        std::uint8_t prefix[3];
    };
    for (row const& e : {row{"124.31.75.21", 1, {0x5f, 0xbf, 0xb8}}, row{"21.75.31.124", 86, {0x5a, 0x3c, 0xe8}},
                         row{"65.23.51.170", 22, {0xa5, 0xd4, 0x30}}, row{"84.124.73.14", 65, {0x1b, 0x03, 0x20}},
                         row{"43.213.53.83", 90, {0xe5, 0x6f, 0x68}}})
    {
        address const ip = boost::asio::ip::make_address(e.ip);
        node_id const id = generate_id_impl(ip, e.r);
        EXPECT_EQ(id[0], e.prefix[0]) << e.ip;
        EXPECT_EQ(id[1], e.prefix[1]) << e.ip;
        EXPECT_EQ(id[2] & 0xf8, e.prefix[2]) << e.ip;
        // Keeping r in the last byte lets verify_id recompute the prefix from the id and the
        // address alone.
        EXPECT_EQ(id[19], e.r) << e.ip;
        EXPECT_TRUE(verify_id(id, ip)) << e.ip;
        EXPECT_TRUE(verify_id(generate_id(ip), ip)) << e.ip;
    }
}

TEST(node_id, verify_id_checks_21_bits_and_the_last_byte)
{
    address const ip = boost::asio::ip::make_address("124.31.75.21");
    // Any bytes 3 to 18 and any low bits of byte 2.
    node_id const good = id_from_hex("5fbfbfffffffffffffffffffffffffffffffff01");
    // Byte 2 is 0xbf, and 0xbf & 0xf8 = 0xb8, the prefix byte for this address with r = 1.
    EXPECT_TRUE(verify_id(good, ip));
    EXPECT_TRUE(verify_id(id_from_hex("5fbfb80000000000000000000000000000000001"), ip));

    struct row
    {
        std::size_t byte;
        std::uint8_t flip;
    };
    // The 21 bits are bytes 0 and 1 plus the top five of byte 2, of which 0x08 is the lowest.
    // Flipping byte 19 changes r from 1 to 0, and the prefix no longer belongs to it.
    for (row const r : {row{0, 0x01}, row{1, 0x80}, row{2, 0x08}, row{19, 0x01}})
    {
        node_id bad = good;
        bad[r.byte] ^= r.flip;
        EXPECT_FALSE(verify_id(bad, ip)) << r.byte;
    }
    node_id const anything = id_from_hex("0123456789abcdef0123456789abcdef01234567");
    EXPECT_FALSE(verify_id(anything, ip));
    // Private and loopback addresses are exempt: the id just refused for a public address passes
    // here.
    for (char const* local : {"10.0.0.1", "192.168.1.1", "::1", "127.0.0.1"})
        EXPECT_TRUE(verify_id(anything, boost::asio::ip::make_address(local))) << local;
}

TEST(node_id, ipv6_ids_depend_on_the_first_eight_bytes_only)
{
    // `a` and `b` share the first four groups, which are the eight bytes that count; `other`
    // differs in the fourth.
    address const a = boost::asio::ip::make_address("2001:db8:1:2::1");
    address const b = boost::asio::ip::make_address("2001:db8:1:2:ffff:eeee:dddd:cccc");
    address const other = boost::asio::ip::make_address("2001:db8:1:3::1");
    for (std::uint8_t r : {0, 5, 200})
    {
        node_id const ia = generate_id_impl(a, r);
        node_id const ib = generate_id_impl(b, r);
        EXPECT_EQ(ia[0], ib[0]);
        EXPECT_EQ(ia[1], ib[1]);
        EXPECT_EQ(ia[2] & 0xf8, ib[2] & 0xf8);
        EXPECT_TRUE(verify_id(ia, b));
        EXPECT_FALSE(verify_id(ia, other));
    }
}

TEST(node_id, secret_ids_carry_the_mark_and_random_ids_differ)
{
    node_id const secret = generate_secret_id();
    EXPECT_TRUE(aux::verify_secret_id(secret));
    node_id tampered = secret;
    // One flipped bit near the end is enough to break the mark.
    tampered[17] ^= 1;
    EXPECT_FALSE(aux::verify_secret_id(tampered));
    EXPECT_NE(generate_secret_id(), secret);
    EXPECT_NE(generate_random_id(), generate_random_id());
}

TEST(node_id, prefix_masks)
{
    struct row
    {
        int bits;
        char const* hex;
    };
    // A mask sets the leading bits: 12 gives ff f0, and 159 clears just the last bit. 0 and 160
    // are the two ends of the range.
    for (row const r :
         {row{0, "0000000000000000000000000000000000000000"}, row{1, "8000000000000000000000000000000000000000"},
          row{8, "ff00000000000000000000000000000000000000"}, row{12, "fff0000000000000000000000000000000000000"},
          row{159, "fffffffffffffffffffffffffffffffffffffffe"}, row{160, "ffffffffffffffffffffffffffffffffffffffff"}})
        EXPECT_EQ(generate_prefix_mask(r.bits), id_from_hex(r.hex)) << r.bits;
}

TEST(node_id, read_node_entry_reads_both_families_and_moves_the_cursor)
{
    std::string const id_bytes(20, '\x42');
    // 20 id bytes, 4 of address and 2 of port make 26; 0x1ae1 is port 6881. The explicit length
    // keeps the zero bytes, and "tail" shows that reading stops at the end of the entry.
    std::string const v4 = id_bytes + std::string("\x7f\x00\x00\x01\x1a\xe1", 6) + "tail";
    char const* in = v4.data();
    node_endpoint const e4 = read_node_entry(in, false);
    EXPECT_EQ(in, v4.data() + 26);
    EXPECT_EQ(e4.id, node_id(id_bytes.data()));
    EXPECT_EQ(e4.ep, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 6881));

    // 15 zeros and a 1 spell ::1, and ff 01 is port 65281, so the entry is 20 + 16 + 2 = 38 bytes.
    // The 0xff also catches a reader that sign-extends a char.
    std::string v6 = id_bytes + std::string(15, '\0') + std::string("\x01\xff\x01", 3);
    in = v6.data();
    node_endpoint const e6 = read_node_entry(in, true);
    EXPECT_EQ(in, v6.data() + 38);
    EXPECT_EQ(e6.ep, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("::1"), 65281));
}

} // namespace
} // namespace quillon::dht
