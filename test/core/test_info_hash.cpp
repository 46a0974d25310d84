/*
 * Checks how info_hash_t combines an optional v1 and an optional v2 digest. The tests cover which
 * digest is chosen as best, lookup by protocol version, and ordering and hashing. A missing digest
 * shows up as all zeros throughout.
 */
#include "quillon/info_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <unordered_set>

using quillon::info_hash_t;
using quillon::protocol_version;
using quillon::sha1_hash;
using quillon::sha256_hash;

namespace {

// Bytes count up from first, so each position differs and a wrong offset or length in a copy is
// noticed.
template <typename Digest>
Digest filled(std::uint8_t first)
{
    Digest d;
    for (std::size_t i = 0; i < Digest::size(); ++i) d[i] = static_cast<std::uint8_t>(first + i);
    return d;
}

} // namespace

TEST(info_hash_t, get_best_prefers_truncated_v2)
{
    sha1_hash const v1 = filled<sha1_hash>(0x10);
    sha256_hash const v2 = filled<sha256_hash>(0x80);
    // Reads the first 20 of the 32 bytes, which is the truncated form that get_best() and get()
    // return for v2.
    sha1_hash const v2_prefix(v2.data());

    EXPECT_EQ(info_hash_t(v1, v2).get_best(), v2_prefix);
    EXPECT_EQ(info_hash_t(v2).get_best(), v2_prefix);
    EXPECT_EQ(info_hash_t(v1).get_best(), v1);
    EXPECT_TRUE(info_hash_t().get_best().is_all_zeros());
}

TEST(info_hash_t, has_and_get_by_version)
{
    sha1_hash const v1 = filled<sha1_hash>(1);
    sha256_hash const v2 = filled<sha256_hash>(2);

    info_hash_t const only_v1(v1);
    EXPECT_TRUE(only_v1.has_v1());
    EXPECT_FALSE(only_v1.has_v2());
    EXPECT_TRUE(only_v1.has(protocol_version::V1));
    EXPECT_FALSE(only_v1.has(protocol_version::V2));
    EXPECT_EQ(only_v1.get(protocol_version::V1), v1);
    EXPECT_TRUE(only_v1.get(protocol_version::V2).is_all_zeros());

    info_hash_t const both(v1, v2);
    EXPECT_EQ(both.get(protocol_version::V2), sha1_hash(v2.data()));
    // Pins the numeric values, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(protocol_version::V1), 0);
    EXPECT_EQ(static_cast<int>(protocol_version::V2), 1);
}

TEST(info_hash_t, order_equality_and_hash)
{
    sha1_hash const low = filled<sha1_hash>(1);
    sha1_hash const high = filled<sha1_hash>(2);
    sha256_hash const v2 = filled<sha256_hash>(3);

    // v1 decides before v2.
    EXPECT_LT(info_hash_t(low, v2), info_hash_t(high));
    // With equal v1 parts, the absent v2 sorts before a present one.
    EXPECT_LT(info_hash_t(low), info_hash_t(low, v2));
    EXPECT_EQ(info_hash_t(low, v2), info_hash_t(low, v2));
    EXPECT_NE(info_hash_t(low), info_hash_t(low, v2));

    info_hash_t const ih(low, v2);
    // The hash mixes both digests by XOR, so changing either first word changes the result.
    EXPECT_EQ(std::hash<info_hash_t>{}(ih), std::size_t(low.first_word() ^ v2.first_word()));
    std::unordered_set<info_hash_t> set{ih, ih, info_hash_t(low)};
    EXPECT_EQ(set.size(), 2u);
}
