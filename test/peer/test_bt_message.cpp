// The message table's invariants and the length rule for every fixed-size message.
#include "quillon/aux/bt_message.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace quillon::aux {
namespace {

// Checks the message table and the functions that judge sizes. One test walks the whole id range
// through the lookup, the next feeds looked-up entries to the length check, and the last covers
// the sizes computed for bitfields and blocks.
TEST(bt_message, table_invariants)
{
    std::set<int> known;
    // An int counter, since a std::uint8_t would wrap from 255 to 0 and never end the loop.
    for (int id = 0; id < 256; ++id)
    {
        bt_message_info const* m = find_bt_message(std::uint8_t(id));
        if (m == nullptr) continue;
        known.insert(id);
        EXPECT_EQ(int(m->id), id);
        // The fast-extension messages are exactly ids 13-17.
        EXPECT_EQ(m->requires_fast, id >= 13 && id <= 17) << id;
        EXPECT_GE(m->incoming_counter, 0);
        EXPECT_GE(m->outgoing_counter, 0);
    }
    // Comparing whole sets catches a missing id, which the loop skips silently, as well as an
    // extra one.
    EXPECT_EQ(known, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14, 15, 16, 17, 20, 21, 22, 23}));
}

TEST(bt_message, length_rules_and_their_texts)
{
    // The size counts the id byte but not the length prefix: "have" is 1 + 4 = 5. An empty error
    // means accepted.
    struct row
    {
        int id;
        int size;
        bool fast;
        char const* error;
    };
    // A fast-extension message of the right length still fails without the extension, with the
    // same text as a wrong length.
    for (row const& r : {
             row{0, 1, false, ""},
             row{0, 2, false, "invalid choke message"},
             row{1, 5, false, "invalid unchoke message"},
             row{2, 0, false, "invalid interested message"},
             row{3, 2, true, "invalid not-interested message"},
             row{4, 5, false, ""},
             row{4, 4, false, "'have'-message with higher index than the number of pieces"},
             row{6, 13, false, ""},
             row{6, 14, false, "invalid request message"},
             row{8, 12, false, "invalid cancel message"},
             row{9, 3, false, ""},
             row{9, 5, false, "invalid dht-port message"},
             row{13, 5, true, ""},
             row{13, 5, false, "invalid suggest piece message"},
             row{14, 1, true, ""},
             row{14, 1, false, "invalid have-all message"},
             row{15, 2, true, "invalid have-none message"},
             row{16, 13, true, ""},
             row{16, 13, false, "invalid reject message"},
             row{17, 9, true, "invalid allow-fast message"},
             // Other rules govern these.
             row{5, 100, false, ""},
             row{7, 3, false, ""},
             row{20, 2, false, ""},
             row{22, 9999, false, ""},
         })
    {
        SCOPED_TRACE(r.id);
        bt_message_info const* m = find_bt_message(std::uint8_t(r.id));
        // Must be an ASSERT, as the entry is dereferenced next.
        ASSERT_NE(m, nullptr);
        error_code const ec = check_message_length(*m, r.size, r.fast);
        // A success code has a message text of its own, so it is mapped to the empty string.
        EXPECT_EQ(ec ? ec.message() : std::string(), r.error);
    }
    for (int const id : {10, 11, 12, 18, 19, 24, 255}) EXPECT_EQ(find_bt_message(std::uint8_t(id)), nullptr);
}

TEST(bt_message, sizes)
{
    // The id byte plus one byte per eight pieces, rounded up: 10 pieces give 1 + 2, 17 give 1 + 3.
    EXPECT_EQ(bitfield_message_size(10), 3);
    EXPECT_EQ(bitfield_message_size(16), 3);
    EXPECT_EQ(bitfield_message_size(17), 4);
    EXPECT_EQ(bitfield_message_size(0), 1);
    // The piece length capped at 16384; zero or negative lengths also give 16384.
    EXPECT_EQ(block_size_for(1000), 1000);
    EXPECT_EQ(block_size_for(262144), 16384);
    EXPECT_EQ(block_size_for(0), 16384);
    EXPECT_EQ(block_size_for(-5), 16384);
}

} // namespace
} // namespace quillon::aux
