// The part-file header, byte for byte, and slot assignment.
#include "quillon/aux/part_file_slots.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace aux = quillon::aux;
using quillon::piece_index_t;

namespace {

// A header of the given counts with the given slots (-1: not stored) and zeros to its end.
std::vector<char> header_of(int num_pieces, int piece_size, std::vector<std::int32_t> const& slots)
{
    // Layout: piece count, piece size, then one slot number for each piece, all 32-bit with the
    // highest byte first. A piece size of 0x4000 becomes 00 00 40 00, and slot -1 becomes four ff
    // bytes.
    std::vector<char> h(static_cast<std::size_t>(aux::part_file_slots::header_size_for(num_pieces)), 0);
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    };
    put(0, static_cast<std::uint32_t>(num_pieces));
    put(4, static_cast<std::uint32_t>(piece_size));
    for (std::size_t i = 0; i < slots.size(); ++i) put(8 + 4 * i, static_cast<std::uint32_t>(slots[i]));
    return h;
}

} // namespace

TEST(part_file_slots, header_sizes)
{
    struct row
    {
        int pieces, bytes;
    };
    // The size is 8 + 4 * pieces rounded up to a multiple of 1024. 254 pieces need exactly 1024
    // bytes; 255 need 1028 and so take 2048; 511 need 2052 and take 3072.
    for (auto const r : {row{0, 1024}, row{1, 1024}, row{254, 1024}, row{255, 2048}, row{510, 2048}, row{511, 3072}})
        EXPECT_EQ(aux::part_file_slots::header_size_for(r.pieces), r.bytes) << r.pieces;
}

TEST(part_file_slots, fresh_slots_and_exact_header)
{
    aux::part_file_slots s(4, 0x4000);
    EXPECT_FALSE(s.dirty());
    // Slots go out in the order pieces first ask for them, not by piece number, and asking again
    // for piece 2 returns the slot it already has.
    EXPECT_EQ(s.assign_slot(piece_index_t(2)), 0);
    EXPECT_EQ(s.assign_slot(piece_index_t(0)), 1);
    EXPECT_EQ(s.assign_slot(piece_index_t(2)), 0);
    EXPECT_TRUE(s.dirty());
    EXPECT_EQ(s.make_header(), header_of(4, 0x4000, {1, -1, 0, -1}));
    // Header, then one whole slot to skip, then the offset: 17418.
    EXPECT_EQ(s.position(1, 10), 1024 + 0x4000 + 10);
}

TEST(part_file_slots, loaded_header_frees_the_gaps)
{
    aux::part_file_slots s(6, 0x8000);
    // Slots 0 and 3 are taken, which leaves 1 and 2 as gaps. New pieces fill the gaps first, and
    // only then does the file grow to slot 4.
    s.load_header(header_of(6, 0x8000, {-1, 0, -1, -1, 3, -1}));
    EXPECT_FALSE(s.dirty());
    EXPECT_EQ(s.slot_of(piece_index_t(1)), 0);
    EXPECT_EQ(s.slot_of(piece_index_t(4)), 3);
    EXPECT_EQ(s.free_slots(), (std::vector<int>{1, 2}));
    EXPECT_EQ(s.assign_slot(piece_index_t(0)), 1);
    EXPECT_EQ(s.assign_slot(piece_index_t(2)), 2);
    EXPECT_EQ(s.assign_slot(piece_index_t(3)), 4);
    s.free_piece(piece_index_t(1));
    EXPECT_EQ(s.slot_of(piece_index_t(1)), std::nullopt);
    // The slot given up by piece 1 is used again before a new one is added.
    EXPECT_EQ(s.assign_slot(piece_index_t(5)), 0);
}

TEST(part_file_slots, foreign_or_broken_headers_are_ignored)
{
    struct row
    {
        char const* what;
        std::vector<char> header;
    };
    auto const short_one = [] {
        // The counts are right, but 100 bytes are less than the 1024 a header for three pieces
        // takes.
        auto h = header_of(3, 0x4000, {0, 1, 2});
        h.resize(100);
        return h;
    }();
    for (auto const& r : {row{"piece count", header_of(4, 0x4000, {0, 1, 2, 3})},
                          row{"piece size", header_of(3, 0x8000, {0, 1, 2})}, row{"short", short_one}})
    {
        aux::part_file_slots s(3, 0x4000);
        s.load_header(r.header);
        EXPECT_TRUE(s.empty()) << r.what;
        EXPECT_EQ(s.assign_slot(piece_index_t(0)), 0) << r.what;
    }
    // Out of range and negative slots are skipped.
    aux::part_file_slots s(3, 0x4000);
    // With three pieces the valid slots are 0 to 2. A bad entry costs only its own piece; piece 2
    // still loads.
    s.load_header(header_of(3, 0x4000, {3, -2, 1}));
    EXPECT_EQ(s.slot_of(piece_index_t(0)), std::nullopt);
    EXPECT_EQ(s.slot_of(piece_index_t(1)), std::nullopt);
    EXPECT_EQ(s.slot_of(piece_index_t(2)), 1);
}

TEST(part_file_slots, one_slot_named_for_two_pieces_keeps_the_first)
{
    aux::part_file_slots s(3, 0x4000);
    // Two pieces sharing a slot would overwrite each other's data, so the later one counts as not
    // stored. Slot 0 is then a gap, and piece 1 gets it below.
    s.load_header(header_of(3, 0x4000, {1, 1, -1}));
    EXPECT_EQ(s.slot_of(piece_index_t(0)), 1);
    EXPECT_EQ(s.slot_of(piece_index_t(1)), std::nullopt);
    // Writing the later piece now gets a slot of its own instead of overwriting the first.
    EXPECT_EQ(s.assign_slot(piece_index_t(1)), 0);
}
