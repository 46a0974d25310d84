// Block hashes kept between a v2 write and the piece's hash.
#include "quillon/aux/block_hash_store.hpp"

#include <gtest/gtest.h>

namespace aux = quillon::aux;
using quillon::piece_index_t;
using quillon::sha256_hash;

// A stored hash can be taken once: taking it removes it, and a piece whose blocks are all taken is
// forgotten.
TEST(block_hash_store, take_blocks_and_pieces)
{
    aux::block_hash_store store;
    sha256_hash h1, h2;
    h1[0] = 1;
    h2[0] = 2;
    store.insert(piece_index_t(5), 0, 3, h1);
    store.insert(piece_index_t(5), 2, 3, h2);
    // Block 1 lies inside the piece but was never inserted, and block 7 lies past its three
    // blocks; both give nullopt.
    EXPECT_EQ(store.take_block(piece_index_t(5), 1), std::nullopt);
    EXPECT_EQ(store.take_block(piece_index_t(5), 7), std::nullopt);
    EXPECT_EQ(store.take_block(piece_index_t(5), 0), h1);
    EXPECT_EQ(store.take_block(piece_index_t(5), 0), std::nullopt);
    // The last stored block takes the piece with it.
    EXPECT_EQ(store.take_block(piece_index_t(5), 2), h2);
    EXPECT_TRUE(store.take_piece(piece_index_t(5)).empty());

    store.insert(piece_index_t(1), 1, 2, h1);
    // Only block 1 of two was stored, so index 0 is filled with a default-constructed hash.
    EXPECT_EQ(store.take_piece(piece_index_t(1)), (std::vector<sha256_hash>{sha256_hash(), h1}));
    store.insert(piece_index_t(1), 0, 2, h1);
    store.clear_piece(piece_index_t(1));
    EXPECT_TRUE(store.take_piece(piece_index_t(1)).empty());
}
