// The request-queue entry's packed layout.
#include "quillon/aux/requested_block.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace quillon::aux {
namespace {

// Bit-fields have no address, so the word is copied out of the object's bytes, right behind the
// piece_block.
std::uint32_t flag_word(requested_block const& b)
{
    std::uint32_t w = 0;
    std::memcpy(&w, reinterpret_cast<char const*>(&b) + sizeof(piece_block), sizeof(w));
    return w;
}

TEST(requested_block, offset_and_flags_share_one_word_from_the_low_bit)
{
    requested_block b(piece_block{piece_index_t(3), 7});
    EXPECT_EQ(b.send_buffer_offset, requested_block::not_in_buffer);
    // A new entry has the 29 offset bits all set, which is not_in_buffer, and the three flags
    // above them clear.
    EXPECT_EQ(flag_word(b), 0x1fffffffu);
    b.send_buffer_offset = 5;
    b.not_wanted = 1;
    EXPECT_EQ(flag_word(b), (1u << 29) | 5u);
    b.not_wanted = 0;
    b.timed_out = 1;
    EXPECT_EQ(flag_word(b), (1u << 30) | 5u);
    b.timed_out = 0;
    b.busy = 1;
    EXPECT_EQ(flag_word(b), (1u << 31) | 5u);
    // The offset is 5 and busy is still set here, yet the entry equals its plain block.
    EXPECT_TRUE(b == (piece_block{piece_index_t(3), 7}));
}

} // namespace
} // namespace quillon::aux
