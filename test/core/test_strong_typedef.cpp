/*
 * Checks the integer wrapper behind piece_index_t and file_index_t. The static assertions refuse
 * mixing at compile time; the tests cover arithmetic, order, hashing, limits and printing at run
 * time.
 */
#include "quillon/strong_typedef.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <type_traits>
#include <unordered_set>

using quillon::file_index_t;
using quillon::piece_index_t;

static_assert(!std::is_convertible_v<piece_index_t, file_index_t>, "index types stay apart");
static_assert(!std::is_convertible_v<int, piece_index_t>, "no silent conversion from int");
static_assert(sizeof(piece_index_t) == sizeof(std::int32_t));

TEST(strong_typedef, arithmetic_keeps_indices_and_differences_apart)
{
    piece_index_t p{5};
    EXPECT_EQ(static_cast<int>(p), 5);
    EXPECT_EQ(static_cast<int>(++p), 6);
    // The postfix form returns the old value, 6, and leaves p at 7.
    EXPECT_EQ(static_cast<int>(p++), 6);
    EXPECT_EQ(static_cast<int>(p), 7);
    EXPECT_EQ(static_cast<int>(--p), 6);

    piece_index_t::diff_type const d = piece_index_t{10} - piece_index_t{4};
    // d is declared const and decltype keeps that, so the comparison needs the const type to mean
    // anything.
    static_assert(!std::is_same_v<decltype(d), piece_index_t const>);
    EXPECT_EQ(static_cast<int>(d), 6);
    EXPECT_EQ(piece_index_t{4} + d, piece_index_t{10});
    EXPECT_EQ(piece_index_t{10} - d, piece_index_t{4});
    EXPECT_EQ(static_cast<int>(d - d), 0);
    EXPECT_EQ(static_cast<int>(d + d), 12);
}

TEST(strong_typedef, order_hash_limits_and_printing)
{
    EXPECT_LT(piece_index_t{1}, piece_index_t{2});
    EXPECT_EQ(piece_index_t{}, piece_index_t{0});
    // Without its own specialisation numeric_limits would compile and quietly return a default
    // value, 0.
    EXPECT_EQ(std::numeric_limits<piece_index_t>::max(), piece_index_t{std::numeric_limits<std::int32_t>::max()});

    std::unordered_set<piece_index_t> set{piece_index_t{1}, piece_index_t{1}, piece_index_t{2}};
    EXPECT_EQ(set.size(), 2u);

    struct byte_tag;
    std::ostringstream os;
    // A bare std::uint8_t of 65 would print as the letter A; the wrapper must print the number.
    os << piece_index_t{-3} << ' ' << quillon::strong_typedef<std::uint8_t, byte_tag>{65};
    EXPECT_EQ(os.str(), "-3 65");
}
