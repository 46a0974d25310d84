// The suggested-pieces list: the running average, repeats and the bound.
#include <gtest/gtest.h>

#include <vector>

#include "quillon/aux/suggested_pieces.hpp"

using namespace quillon;

namespace {

std::vector<int> as_ints(std::span<piece_index_t const> pieces)
{
    std::vector<int> out;
    for (auto const p : pieces) out.push_back(int(p));
    return out;
}

} // namespace

TEST(suggested_pieces, only_pieces_at_or_below_the_average)
{
    aux::suggested_pieces s;
    // No samples yet: the mean is 0, so weight 10 is not suggested, but it counts.
    s.add_piece(piece_index_t(1), 10, 5);
    EXPECT_TRUE(s.pieces().empty());
    EXPECT_EQ(s.mean(), 10);
    s.add_piece(piece_index_t(2), 0, 5);
    EXPECT_EQ(as_ints(s.pieces()), std::vector<int>{2});
    EXPECT_EQ(s.mean(), 5);
    s.add_piece(piece_index_t(3), 5, 5);
    s.add_piece(piece_index_t(4), 100, 5);
    EXPECT_EQ(as_ints(s.pieces()), (std::vector<int>{2, 3}));
    // A repeat moves to the newest end.
    s.add_piece(piece_index_t(2), 0, 5);
    EXPECT_EQ(as_ints(s.pieces()), (std::vector<int>{3, 2}));
    // The first sample at 0 or below is suggested.
    aux::suggested_pieces z;
    z.add_piece(piece_index_t(7), 0, 5);
    EXPECT_EQ(as_ints(z.pieces()), std::vector<int>{7});
}

TEST(suggested_pieces, the_bound_trims_the_oldest_and_is_at_least_one)
{
    for (int const bound : {1, 0, -3})
    {
        aux::suggested_pieces s;
        for (int i = 0; i < 10; ++i) s.add_piece(piece_index_t(i), -1, bound);
        EXPECT_EQ(as_ints(s.pieces()), std::vector<int>{9}) << bound;
    }
    aux::suggested_pieces s;
    for (int i = 0; i < 10; ++i) s.add_piece(piece_index_t(i), -1, 3);
    EXPECT_EQ(as_ints(s.pieces()), (std::vector<int>{7, 8, 9}));
    // Huge weights saturate instead of overflowing the fixed point.
    s.add_piece(piece_index_t(20), 2000000000, 3);
    s.add_piece(piece_index_t(21), -2000000000, 3);
    EXPECT_EQ(as_ints(s.pieces()), (std::vector<int>{8, 9, 21}));
}
