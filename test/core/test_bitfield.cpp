/*
 * Checks the bit order, sizes and counts of a bitfield that stores its bits in 32-bit words. Two
 * helpers give two views: one reads the bits through the public getter, the other the raw bytes of
 * the whole words. The second is needed because stray bits past the size are invisible to the
 * getter. The resize and assign tests use it to check that the tail stays zero.
 */
#include "quillon/bitfield.hpp"
#include "quillon/aux/cpuid.hpp"
#include "quillon/strong_typedef.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

using quillon::bitfield;

namespace {

// The bits as '0' and '1', for readable comparisons.
std::string bits_of(bitfield const& b)
{
    std::string s;
    for (int i = 0; i < b.size(); ++i) s += b.get_bit(i) ? '1' : '0';
    return s;
}

// The data bytes, including the tail past the size, which must stay zero.
std::vector<std::uint8_t> word_bytes(bitfield const& b)
{
    auto const* p = reinterpret_cast<std::uint8_t const*>(b.data());
    // Reads whole words, so a 16-bit field yields four bytes although num_bytes() is 2.
    return {p, p + b.num_words() * 4};
}

} // namespace

TEST(bitfield, bit_zero_is_top_bit_of_first_byte)
{
    bitfield b(16);
    b.set_bit(0);
    b.set_bit(9);
    // Bit 0 is 0x80 of byte 0. Bit 9 is the second bit from the top of byte 1, so 0x40.
    EXPECT_EQ(word_bytes(b), (std::vector<std::uint8_t>{0x80, 0x40, 0, 0}));
    EXPECT_TRUE(b[0]);
    EXPECT_FALSE(b[1]);
    b.clear_bit(0);
    EXPECT_EQ(word_bytes(b), (std::vector<std::uint8_t>{0x00, 0x40, 0, 0}));
    EXPECT_EQ(b.num_bytes(), 2);
    EXPECT_EQ(b.count(), 1);
}

TEST(bitfield, resize_to_zero_frees)
{
    bitfield b(10, true);
    EXPECT_TRUE(b.all_set());
    b.resize(0);
    EXPECT_EQ(b.size(), 0);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.data(), nullptr);
    // An empty field is not all set, although its count equals its size.
    EXPECT_FALSE(b.all_set());
    EXPECT_EQ(b.count(), 0);
    EXPECT_FALSE(bitfield().all_set());
}

TEST(bitfield, grow_with_ones_keeps_tail_zero)
{
    bitfield b(10);
    b.set_bit(2);
    b.set_bit(7);
    b.resize(40, true);
    EXPECT_EQ(b.size(), 40);
    EXPECT_EQ(bits_of(b), "0010000100" + std::string(30, '1'));
    // Bits 10 to 39 are new and set, which makes 30, plus the two set before.
    EXPECT_EQ(b.count(), 32);
    // Bits 40-63 of the second word are zero.
    std::vector<std::uint8_t> const bytes = word_bytes(b);
    EXPECT_EQ(bytes[5], 0);
    EXPECT_EQ(bytes[6], 0);
    EXPECT_EQ(bytes[7], 0);

    // Growing with zeros within the same word and across words.
    bitfield z(5, true);
    z.resize(70);
    EXPECT_EQ(bits_of(z), std::string(5, '1') + std::string(65, '0'));
    // Only bits 70 and 71 are filled with ones, so the count is the first 5 plus 2.
    z.resize(72, true);
    EXPECT_EQ(z.count(), 7);
    EXPECT_FALSE(z.all_set());

    // Growing from a word boundary.
    bitfield w(32, true);
    w.resize(40, true);
    EXPECT_TRUE(w.all_set());
    EXPECT_EQ(w.count(), 40);
}

TEST(bitfield, shrink_clears_bits_past_size)
{
    bitfield b(40, true);
    b.resize(33);
    EXPECT_EQ(b.num_words(), 2);
    // Bit 32 is the only one left in the second word, at the top of its first byte, hence 0x80.
    // The seven bits dropped from that byte must be cleared.
    EXPECT_EQ(word_bytes(b), (std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff, 0x80, 0, 0, 0}));
    EXPECT_TRUE(b.all_set());
    EXPECT_EQ(b.count(), 33);

    // Growing again brings the cleared bits back as zero.
    b.resize(40);
    EXPECT_EQ(b.count(), 33);
    EXPECT_FALSE(b.all_set());

    b.resize(3);
    EXPECT_EQ(bits_of(b), "111");
    EXPECT_EQ(word_bytes(b), (std::vector<std::uint8_t>{0xe0, 0, 0, 0}));
}

TEST(bitfield, largest_size_counts_without_overflow)
{
    // The mask of the largest hash tree: 2^31 - 1 bits.
    int const bits = std::numeric_limits<int>::max();
    bitfield b(bits);
    EXPECT_EQ(b.size(), bits);
    // The size is the largest int, so rounding up by adding 31 before dividing would overflow. The
    // result is 2^26 words, or 2^28 bytes, so this test needs 256 MiB for the field.
    EXPECT_EQ(b.num_words(), 1 << 26);
    EXPECT_EQ(b.num_bytes(), 1 << 28);
    b.set_bit(bits - 1);
    EXPECT_EQ(b.count(), 1);
}

TEST(bitfield, assign_takes_wire_bytes)
{
    char const ff = static_cast<char>(0xff);
    bitfield b;
    // Just the top three bits of the byte are taken; the other five ones must not reach the count.
    b.assign(&ff, 3);
    EXPECT_EQ(bits_of(b), "111");
    EXPECT_EQ(b.count(), 3);
    EXPECT_TRUE(b.all_set());

    char const wire[] = {static_cast<char>(0xa5), static_cast<char>(0x0f), static_cast<char>(0xff)};
    bitfield const c(wire, 20);
    EXPECT_EQ(bits_of(c), "10100101000011111111");
    // 20 bits end in the middle of the third byte, so 0xff is stored as 0xf0.
    EXPECT_EQ(word_bytes(c), (std::vector<std::uint8_t>{0xa5, 0x0f, 0xf0, 0}));

    b.assign(wire, 0);
    EXPECT_EQ(b.size(), 0);
}

TEST(bitfield, all_set_table)
{
    struct row
    {
        int size;
        int cleared;
        bool all;
    };
    // A cleared value of -1 leaves the field full. The sizes lie on both sides of a word edge, and
    // {33, 32} clears the only bit of the partly used last word.
    for (row const& r : {row{1, -1, true}, row{31, -1, true}, row{32, -1, true}, row{33, -1, true}, row{64, -1, true},
                         row{33, 32, false}, row{64, 0, false}, row{64, 63, false}})
    {
        bitfield b(r.size, true);
        if (r.cleared >= 0) b.clear_bit(r.cleared);
        EXPECT_EQ(b.all_set(), r.all) << r.size << ' ' << r.cleared;
        EXPECT_EQ(b.count(), r.size - (r.cleared >= 0 ? 1 : 0));
    }
}

TEST(bitfield, copy_and_move)
{
    bitfield a(45);
    a.set_bit(44);
    bitfield b = a;
    b.set_bit(0);
    // Setting a bit in the copy must leave the source alone, so the two do not share storage.
    EXPECT_EQ(a.count(), 1);
    EXPECT_EQ(b.count(), 2);
    a = b;
    EXPECT_EQ(bits_of(a), bits_of(b));
    bitfield c = std::move(a);
    EXPECT_EQ(bits_of(c), bits_of(b));
    // The moved-from object must still accept an assignment; copying the resulting empty field
    // then has to empty b as well.
    a = bitfield();
    b = a;
    EXPECT_EQ(b.size(), 0);
}

TEST(bitfield, popcnt_and_portable_counts_agree)
{
    std::mt19937 rng(7);
    std::vector<std::uint32_t> words(257);
    for (auto& w : words) w = rng();
    // Fixes one word with no bits and one with all 32, which random draws would hardly give.
    words[0] = 0;
    words[1] = 0xffffffffu;
    int expected = 0;
    for (std::uint32_t w : words)
        for (int i = 0; i < 32; ++i) expected += (w >> i) & 1;

    EXPECT_EQ(quillon::aux::count_bits_portable(words), expected);
    // The popcnt version runs only where the processor has the instruction; elsewhere the test
    // logs that and goes on.
    if (quillon::aux::cpu_popcnt_flag)
        EXPECT_EQ(quillon::aux::count_bits_popcnt(words), expected);
    else
        GTEST_LOG_(INFO) << "no popcnt instruction on this processor";

    // The words are reread as 8224 wire bits. Byte order moves bits around but does not change how
    // many are set.
    bitfield b(reinterpret_cast<char const*>(words.data()), static_cast<int>(words.size() * 32));
    EXPECT_EQ(b.count(), expected);
}

TEST(typed_bitfield, indexed_by_strong_type)
{
    quillon::typed_bitfield<quillon::piece_index_t> b(10);
    b.set_bit(quillon::piece_index_t{3});
    EXPECT_TRUE(b[quillon::piece_index_t{3}]);
    EXPECT_FALSE(b.get_bit(quillon::piece_index_t{4}));
    // The end index is the size as a piece index, one past the last valid one.
    EXPECT_EQ(b.end_index(), quillon::piece_index_t{10});
    b.clear_bit(quillon::piece_index_t{3});
    EXPECT_EQ(b.count(), 0);
}
