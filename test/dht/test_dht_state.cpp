// The saved DHT state: its bencoded bytes, and how malformed parts read.
#include "quillon/kademlia/dht_state.hpp"

#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"

#include "dht/encode_entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace std::string_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using quillon::sha1_hash;
using quillon::dht::dht_state;
using quillon::test::encode;

namespace {

// The buffer must outlive the node.
quillon::bdecode_node decode(std::string const& bytes) { return quillon::bdecode(std::span<char const>(bytes)); }

// The decoded node points into bytes, which lives for the whole call, and the state comes back by
// value, so a temporary string may be passed.
dht_state read_state(std::string const& bytes) { return quillon::dht::read_dht_state(decode(bytes)); }

// Twenty equal bytes, the length of a SHA-1 hash, so id_of('a') shows up in a record as twenty
// letters a.
sha1_hash id_of(char c) { return sha1_hash(std::string(20, c).c_str()); }

// The port is a plain number here and two big-endian bytes in a record: 6881 is 0x1ae1, written
// \x1a\xe1.
udp::endpoint ep(char const* addr, unsigned short port) { return {make_address(addr), port}; }

// Two ids (IPv4 and IPv6), one node of each family.
std::string const full_state = "d"
                               "7:node-id"
                               "l"
                               "24:aaaaaaaaaaaaaaaaaaaa"
                               "\x01\x02\x03\x04"
                               "36:bbbbbbbbbbbbbbbbbbbb"
                               "\x20\x01\x0d\xb8"
                               "\0\0\0\0"
                               "\0\0\0\0"
                               "\0\0\0\x01"
                               "e"
                               "5:nodes"
                               "l"
                               "6:"
                               "\x05\x06\x07\x08"
                               "\x1a\xe1"
                               "e"
                               "6:nodes6"
                               "l"
                               "18:"
                               "\x20\x01\x0d\xb8"
                               "\0\0\0\0"
                               "\0\0\0\0"
                               "\0\0\0\x02"
                               "\x1a\xe2"
                               "e"
                               "e"s;

// The same state as full_state, as a value; the two must change together. An id entry is the id
// and its address, 20 + 4 = 24 or 20 + 16 = 36 bytes, and an endpoint is address and port, 4 + 2 =
// 6 or 16 + 2 = 18.
dht_state full_state_value()
{
    dht_state s;
    s.nids = {{make_address("1.2.3.4"), id_of('a')}, {make_address("2001:db8::1"), id_of('b')}};
    s.nodes = {ep("5.6.7.8", 6881)};
    s.nodes6 = {ep("2001:db8::2", 6882)};
    return s;
}

// Compares list by list, so that a failure names the one that differs.
void expect_equal(dht_state const& a, dht_state const& b)
{
    EXPECT_EQ(a.nids, b.nids);
    EXPECT_EQ(a.nodes, b.nodes);
    EXPECT_EQ(a.nodes6, b.nodes6);
}

} // namespace

// A round trip alone would pass if writer and reader changed their layout together; fixed bytes do
// not.
TEST(dht_state, writes_the_exact_bytes)
{
    EXPECT_EQ(encode(quillon::dht::save_dht_state(full_state_value())), full_state);
}

TEST(dht_state, reads_and_writes_back_the_same_bytes)
{
    dht_state const s = read_state(full_state);
    expect_equal(s, full_state_value());
    EXPECT_EQ(encode(quillon::dht::save_dht_state(s)), full_state);
}

TEST(dht_state, empty_state_writes_only_an_empty_node_id_list)
{
    // The node-id key stays with an empty list, le, while nodes and nodes6 are left out when
    // empty.
    EXPECT_EQ(encode(quillon::dht::save_dht_state(dht_state())), "d7:node-idlee");
}

TEST(dht_state, node_id_forms)
{
    struct row
    {
        // None of these records holds a zero byte, so plain literals convert whole; a row with one
        // needs the s suffix, as in endpoint_list_forms.
        std::string state;
        quillon::dht::node_ids_t expected;
    };
    auto const unspecified = boost::asio::ip::address_v4();
    // The 20-byte form counts only directly under the key. Inside a list an entry must carry its
    // address, so in the last row the 20-byte and 25-byte strings go and the 24-byte one gives
    // 9.8.7.6.
    row const rows[] = {
        // A single 20-byte id belongs to the unspecified IPv4 address.
        {"d7:node-id20:aaaaaaaaaaaaaaaaaaaae", {{unspecified, id_of('a')}}},
        {"d7:node-id21:aaaaaaaaaaaaaaaaaaaaae", {}},
        {"d7:node-idi5ee", {}},
        // Non-strings and strings of other lengths are skipped.
        {"d7:node-idli1e24:aaaaaaaaaaaaaaaaaaaa\x01\x02\x03\x04"
         "ee",
         {{make_address("1.2.3.4"), id_of('a')}}},
        {"d7:node-idl20:aaaaaaaaaaaaaaaaaaaa25:bbbbbbbbbbbbbbbbbbbb\x01\x02\x03\x04\x05"
         "24:cccccccccccccccccccc\x09\x08\x07\x06"
         "ee",
         {{make_address("9.8.7.6"), id_of('c')}}},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.state);
        EXPECT_EQ(read_state(r.state).nids, r.expected);
    }
}

TEST(dht_state, endpoint_list_forms)
{
    struct row
    {
        std::string state;
        std::vector<udp::endpoint> nodes;
    };
    row const rows[] = {
        // The length decides the family, whatever the key.
        {"d5:nodesl18:"
         "\x20\x01\x0d\xb8"
         "\0\0\0\0\0\0\0\0\0\0\0\x02"
         "\x1a\xe2"
         "ee"s,
         {ep("2001:db8::2", 6882)}},
        // A first element that is not a string ends the list.
        {"d5:nodesli1e6:"
         "\x05\x06\x07\x08"
         "\x1a\xe1"
         "ee"s,
         {}},
        {"d5:nodesl6:"
         "\x05\x06\x07\x08"
         "\x1a\xe1"
         "i1e6:"
         "\x01\x02\x03\x04"
         "\0\x50"
         "ee"s,
         {ep("5.6.7.8", 6881)}},
        // 5-byte and 7-byte strings are skipped.
        {"d5:nodesl5:abcde7:abcdefg6:"
         "\x05\x06\x07\x08"
         "\x1a\xe1"
         "ee"s,
         {ep("5.6.7.8", 6881)}},
        {"d5:nodes6:"
         "\x05\x06\x07\x08"
         "\x1a\xe1"
         "e"s,
         {}},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.state);
        EXPECT_EQ(read_state(r.state).nodes, r.nodes);
    }
}

TEST(dht_state, anything_but_a_dictionary_reads_as_empty)
{
    // Each is well-formed bencode of another kind, a list, an integer and a string, so it is the
    // reading of the state that has to turn it down.
    for (std::string const bytes : {"le", "i1e", "4:spam"})
    {
        dht_state const s = read_state(bytes);
        EXPECT_TRUE(s.nids.empty() && s.nodes.empty() && s.nodes6.empty()) << bytes;
    }
}

TEST(dht_state, clear_gives_the_memory_back)
{
    dht_state s = full_state_value();
    s.clear();
    EXPECT_TRUE(s.nids.empty() && s.nodes.empty() && s.nodes6.empty());
    // Clearing a vector keeps its capacity, so this holds only if the storage is released too.
    // Capacities are unsigned, so a sum of 0 means that each one is 0.
    EXPECT_EQ(s.nids.capacity() + s.nodes.capacity() + s.nodes6.capacity(), 0u);
}
