/*
 * Checks the fixed-size digest types with sha1_hash (20 bytes) and sha256_hash (32 bytes). Most
 * inputs come from counting_digest, whose bytes all differ, so a lost or swapped byte shows in the
 * text that hex returns. Byte 0 is the most significant one throughout: order, left shift and
 * leading zero count all treat the digest as one big-endian number.
 */
#include "quillon/sha1_hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <unordered_set>

using quillon::sha1_hash;
using quillon::sha256_hash;

namespace {

// Goes through the digest's stream operator, so a comparison of this text also tests operator<<.
template <typename Digest>
std::string hex(Digest const& d)
{
    std::ostringstream os;
    os << d;
    return os.str();
}

// A digest whose byte i is first + i.
template <typename Digest>
Digest counting_digest(int first)
{
    Digest d;
    // The cast wraps at 256: from 0xf0, byte 15 is 0xff and byte 16 is 0x00.
    for (std::size_t i = 0; i < Digest::size(); ++i) d[i] = static_cast<std::uint8_t>(first + static_cast<int>(i));
    return d;
}

} // namespace

TEST(digest32, default_is_zero_and_text_is_hex)
{
    EXPECT_TRUE(sha1_hash().is_all_zeros());
    EXPECT_EQ(hex(sha1_hash()), std::string(40, '0'));
    EXPECT_EQ(hex(sha256_hash()), std::string(64, '0'));
    EXPECT_EQ(hex(counting_digest<sha1_hash>(0xf0)), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff00010203");

    sha1_hash h = counting_digest<sha1_hash>(1);
    EXPECT_FALSE(h.is_all_zeros());
    h.clear();
    EXPECT_TRUE(h.is_all_zeros());
    EXPECT_TRUE(sha1_hash::max() > sha1_hash::min());
}

TEST(digest32, construction_from_bytes)
{
    // 26 letters, longer than a sha1_hash: both constructors below take "a" to "t" and ignore the
    // rest. The pointer form gets no length, so its source must hold at least 20 bytes.
    std::string const bytes = "abcdefghijklmnopqrstuvwxyz";
    sha1_hash const h(bytes.data());
    EXPECT_EQ(std::string(h.data(), h.size()), bytes.substr(0, 20));
    EXPECT_EQ(sha1_hash(std::span<char const>(bytes)), h);

    // A short source leaves the rest zero.
    sha1_hash const s(std::span<char const>(bytes.data(), 3));
    EXPECT_EQ(hex(s), "616263" + std::string(34, '0'));
}

TEST(digest32, order_is_bytewise)
{
    // Words compare as big-endian numbers: a difference in the first byte
    // outweighs later bytes, whatever the host's byte order.
    sha1_hash a, b;
    // As big-endian words a starts with 0x01000000 and b with 0x000000ff. Read in little-endian
    // order they would be 0x00000001 and 0xff000000, and the result would flip.
    a[0] = 0x01;
    b[3] = 0xff;
    b[19] = 0xff;
    EXPECT_LT(b, a);
    EXPECT_GT(a, b);
    EXPECT_NE(a, b);

    sha1_hash c, d;
    // The same trap in the second word, reached because the first words are equal.
    c[4] = 0x01;
    d[7] = 0x02;
    EXPECT_LT(d, c);
    EXPECT_EQ(c, c);
    EXPECT_FALSE(c < c);

    // Agrees with lexicographic byte order on many pairs.
    for (int i = 0; i < 64; ++i)
    {
        sha1_hash x = counting_digest<sha1_hash>(i * 7);
        sha1_hash y = counting_digest<sha1_hash>(i * 13);
        // At i = 0 both digests start out equal; the flipped bit makes them differ.
        y[static_cast<std::size_t>(i % 20)] ^= 0x80;
        bool const lex = std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
        EXPECT_EQ(x < y, lex) << i;
    }
}

TEST(digest32, shift_left)
{
    sha1_hash const h = counting_digest<sha1_hash>(1);

    for (int n : {160, 161, 1000})
    {
        sha1_hash s = h;
        s <<= n;
        EXPECT_TRUE(s.is_all_zeros()) << n;
    }

    sha1_hash by8 = h;
    by8 <<= 8;
    EXPECT_EQ(hex(by8), "02030405060708090a0b0c0d0e0f101112131400");

    sha1_hash by36 = h;
    // 36 bits are one 32-bit word and one hex digit: bytes 01 to 04 and the 0 of 05 drop out, and
    // nine zero digits enter at the end.
    by36 <<= 36;
    EXPECT_EQ(hex(by36), "5060708090a0b0c0d0e0f1011121314000000000");
    // Shifting in steps equals shifting at once.
    sha1_hash steps = h;
    steps <<= 3;
    steps <<= 33;
    EXPECT_EQ(steps, by36);

    sha1_hash none = h;
    // Zero is an edge case: a carry of 32 - n bits between words would shift by 32, which C++
    // leaves undefined.
    none <<= 0;
    EXPECT_EQ(none, h);

    sha256_hash top;
    // The lowest bit of the digest has 255 bits above it, so this shift brings it exactly to the
    // top.
    top[31] = 0x01;
    top <<= 255;
    EXPECT_EQ(top[0], 0x80);
    EXPECT_EQ(top.count_leading_zeros(), 0);
}

TEST(digest32, count_leading_zeros)
{
    EXPECT_EQ(sha1_hash().count_leading_zeros(), 160);
    EXPECT_EQ(sha256_hash().count_leading_zeros(), 256);

    struct row
    {
        std::size_t byte;
        std::uint8_t value;
        int zeros;
    };
    // The count is 8 for each zero byte in front plus the zeros within the first set byte: byte 3
    // with 0x10 gives 24 + 3 = 27.
    for (row const& r : {row{0, 0x01, 7}, row{0, 0x80, 0}, row{3, 0x10, 27}, row{4, 0xff, 32}, row{19, 0x01, 159}})
    {
        sha1_hash h;
        h[r.byte] = r.value;
        EXPECT_EQ(h.count_leading_zeros(), r.zeros) << r.byte << ' ' << int(r.value);
    }
}

TEST(digest32, hash_is_first_word)
{
    sha1_hash a = counting_digest<sha1_hash>(1);
    sha1_hash b = a;
    // Only the last byte differs, so the hashes collide and the set must tell a and b apart by
    // equality.
    b[19] = 0;
    EXPECT_EQ(std::hash<sha1_hash>{}(a), std::hash<sha1_hash>{}(b));
    std::unordered_set<sha1_hash> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
}
