// Super seeding's choice: the rarest piece the peer lacks, pieces offered elsewhere last.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "quillon/aux/super_seeding.hpp"

using namespace quillon;

namespace {

struct super_seed_neighbour
{
    std::set<int> has;
    std::set<int> super_seeds;
    bool has_piece(piece_index_t p) const { return has.count(int(p)) != 0; }
    bool super_seeding(piece_index_t p) const { return super_seeds.count(int(p)) != 0; }
};

} // namespace

TEST(super_seeding, the_rarest_missing_piece)
{
    typed_bitfield<piece_index_t> peer(5);
    peer.set_bit(piece_index_t(0));
    std::vector<super_seed_neighbour> connections(3);
    connections[0].has = {1, 2, 3, 4};
    connections[1].has = {1, 2, 4};
    connections[2].has = {1, 3, 4};
    // Pieces 2 and 3 have availability 2, piece 1 and 4 have 3.
    std::set<int> chosen;
    for (int i = 0; i < 64 && chosen.size() < 2; ++i)
        chosen.insert(int(aux::super_seeding_piece(peer, 5, connections)));
    EXPECT_EQ(chosen, (std::set<int>{2, 3}));

    // Pieces offered elsewhere count as 999: taken only when nothing else is left.
    connections[1].super_seeds = {2, 3};
    chosen.clear();
    for (int i = 0; i < 64 && chosen.size() < 2; ++i)
        chosen.insert(int(aux::super_seeding_piece(peer, 5, connections)));
    EXPECT_EQ(chosen, (std::set<int>{1, 4}));
    typed_bitfield<piece_index_t> lacks_two_three(5, true);
    lacks_two_three.clear_bit(piece_index_t(2));
    lacks_two_three.clear_bit(piece_index_t(3));
    int const only_busy = int(aux::super_seeding_piece(lacks_two_three, 5, connections));
    EXPECT_TRUE(only_busy == 2 || only_busy == 3);

    // A peer with every piece gets none.
    EXPECT_EQ(aux::super_seeding_piece(typed_bitfield<piece_index_t>(5, true), 5, connections), piece_index_t(-1));
}
