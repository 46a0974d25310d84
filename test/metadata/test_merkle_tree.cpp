/*
 * Takes merkle_tree, the hash tree of one file, through the ways it can be filled: single block
 * hashes, a whole piece layer, ranges of hashes with proofs, and saved full or sparse trees. The
 * file_tree fixture keeps the complete reference tree next to the tree under test, so whatever the
 * tree claims to know can be compared at the same flat index. The tests also follow the storage
 * mode, which goes from root only towards the piece or block layer as more becomes known. A block
 * hash that cannot be checked yet waits until its neighbours arrive; the answer then names the
 * whole range that was settled.
 */
#include "quillon/aux/merkle_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "metadata/reference_merkle.hpp"
#include "quillon/aux/merkle.hpp"

using namespace quillon;
using namespace quillon::aux;
using quillon::test::block_hashes;
using quillon::test::reference_tree;
using quillon::test::zero;

namespace {

// A file of known blocks: its leaf hashes, the whole reference tree and a tree object over it.
struct file_tree
{
    // Each initialiser uses members set before it: the leaves give the reference tree, which gives
    // the root and the leaf count (15 nodes: 15 / 2 + 1 = 8), and these feed the tree.
    file_tree(int blocks, int blocks_per_piece, std::uint32_t seed = 1)
        : leaves(block_hashes(blocks, seed)),
          expected(reference_tree(leaves)),
          root(expected[0]),
          num_leafs(int(expected.size() / 2 + 1)),
          tree(blocks, blocks_per_piece, root.data())
    {}

    int first_leaf() const { return num_leafs - 1; }
    // Counts from the first leaf, so blocks past the end of the file reach the padding leaves.
    sha256_hash const& leaf(int block) const { return expected[std::size_t(first_leaf() + block)]; }

    // The piece layer as the metainfo carries it.
    std::vector<char> piece_layer_bytes() const
    {
        // Only the file's own pieces are written, 32 bytes each, without the padding after them.
        // With 13 blocks and 4 per piece that is nodes 3 to 6, or 128 bytes.
        std::vector<char> bytes;
        for (int i = 0; i < tree.num_pieces(); ++i)
        {
            sha256_hash const& h = expected[std::size_t(tree.piece_layer_start() + i)];
            bytes.insert(bytes.end(), h.begin(), h.end());
        }
        return bytes;
    }

    // Members are initialised in the order declared here, and the constructor depends on it:
    // moving root or tree above expected would read a vector not yet built.
    std::vector<sha256_hash> leaves;
    std::vector<sha256_hash> expected;
    sha256_hash root;
    int num_leafs;
    merkle_tree tree;
};

using result = std::tuple<block_hash_result, int, int>;

// Copies the bits, and with them the length, into a type that EXPECT_EQ can compare.
std::vector<bool> bits(bitfield const& b)
{
    std::vector<bool> v;
    for (int i = 0; i < b.size(); ++i) v.push_back(b[i]);
    return v;
}

// Checks only nodes the tree claims to have; a missing node is no failure. ASSERT_EQ leaves just
// this helper, so a caller that must stop as well wraps the call in ASSERT_NO_FATAL_FAILURE.
void expect_nodes_match(merkle_tree const& tree, std::vector<sha256_hash> const& expected)
{
    for (int i = 0; i < tree.size(); ++i)
    {
        if (tree.has_node(i))
        {
            ASSERT_EQ(tree.node(i), expected[std::size_t(i)]) << i;
        }
    }
}

} // namespace

TEST(merkle_tree, shape_of_a_five_block_file)
{
    // Five blocks pad to 8 leaves and 15 nodes. At 4 blocks per piece there are two pieces, which
    // sit at nodes 1 and 2.
    merkle_tree const tree(5, 4, nullptr);
    EXPECT_EQ(tree.num_leafs(), 8);
    EXPECT_EQ(tree.size(), 15);
    EXPECT_EQ(tree.num_pieces(), 2);
    EXPECT_EQ(tree.piece_layer_start(), 1);
    EXPECT_EQ(tree.mode(), merkle_tree::mode_root_only);
    // A null root pointer gives a tree whose root is unknown, stored as the zero hash.
    EXPECT_EQ(tree.root(), zero);
    EXPECT_EQ(merkle_tree().mode(), merkle_tree::mode_unset);
}

TEST(merkle_tree, four_blocks_wait_then_verify)
{
    file_tree f(4, 4);
    EXPECT_EQ(f.tree.add_block_hash(0, f.leaves[0]), result(block_hash_result::not_yet_known, 0, 1));
    // Both leaves of the first pair are now present, so the reported range is two blocks, but
    // their parent is unknown and nothing can be confirmed.
    EXPECT_EQ(f.tree.add_block_hash(1, f.leaves[1]), result(block_hash_result::not_yet_known, 0, 2));
    // Block 3 is missing, so block 2 stands alone; the range covers only it and not the finished
    // pair before it.
    EXPECT_EQ(f.tree.add_block_hash(2, f.leaves[2]), result(block_hash_result::not_yet_known, 2, 1));
    // The last block completes the tree up to the known root, and the one answer settles all four
    // blocks.
    EXPECT_EQ(f.tree.add_block_hash(3, f.leaves[3]), result(block_hash_result::verified, 0, 4));
    EXPECT_EQ(f.tree.mode(), merkle_tree::mode_block_layer);
    EXPECT_TRUE(f.tree.verified_leafs().all_set());
    expect_nodes_match(f.tree, f.expected);
    // Verified leaves answer at once.
    EXPECT_EQ(f.tree.add_block_hash(2, f.leaves[2]), result(block_hash_result::verified, 2, 1));
    // A verified leaf is compared directly, so a wrong hash is blamed on that one block and the
    // stored leaf is kept.
    EXPECT_EQ(f.tree.add_block_hash(2, f.leaves[1]), result(block_hash_result::leaf_mismatch, 2, 1));
}

TEST(merkle_tree, bad_blocks_fail_their_subtree_then_recover)
{
    file_tree f(4, 4);
    auto const bad = block_hashes(4, 77);
    for (int b = 0; b < 3; ++b) f.tree.add_block_hash(b, bad[std::size_t(b)]);
    // Only the root is known, so the mismatch cannot be pinned to a block, and all four fail
    // together.
    EXPECT_EQ(f.tree.add_block_hash(3, bad[3]), result(block_hash_result::subtree_failed, 0, 4));
    for (int b = 0; b < 4; ++b)
    {
        // Failed leaves are wiped. Left in place, they would spoil the next check when the right
        // blocks come in.
        EXPECT_FALSE(f.tree.has_node(f.first_leaf() + b)) << b;
        EXPECT_FALSE(f.tree.verified_leafs()[b]);
    }
    EXPECT_EQ(f.tree.node(0), f.root);

    // Downloaded again, correctly.
    for (int b = 0; b < 3; ++b) f.tree.add_block_hash(b, f.leaves[std::size_t(b)]);
    EXPECT_EQ(f.tree.add_block_hash(3, f.leaves[3]), result(block_hash_result::verified, 0, 4));
    EXPECT_EQ(f.tree.mode(), merkle_tree::mode_block_layer);
}

TEST(merkle_tree, one_bad_block_under_a_known_piece)
{
    file_tree f(8, 4);
    // With the piece layer known, each group of four blocks has its own hash to be checked
    // against, and a bad block costs only its piece.
    ASSERT_TRUE(f.tree.set_piece_layer(f.piece_layer_bytes()));
    ASSERT_EQ(f.tree.mode(), merkle_tree::mode_piece_layer);
    for (int b = 0; b < 3; ++b) f.tree.add_block_hash(b, f.leaves[std::size_t(b)]);
    EXPECT_EQ(f.tree.add_block_hash(3, block_hashes(1, 5)[0]), result(block_hash_result::subtree_failed, 0, 4));
    // The other piece is untouched and verifies on its own.
    for (int b = 4; b < 7; ++b)
        EXPECT_EQ(std::get<0>(f.tree.add_block_hash(b, f.leaves[std::size_t(b)])), block_hash_result::not_yet_known);
    EXPECT_EQ(f.tree.add_block_hash(7, f.leaves[7]), result(block_hash_result::verified, 4, 4));
    // The failed piece lost its three good hashes as well, so all four blocks are added again.
    for (int b = 0; b < 4; ++b) f.tree.add_block_hash(b, f.leaves[std::size_t(b)]);
    EXPECT_EQ(f.tree.mode(), merkle_tree::mode_block_layer);
}

TEST(merkle_tree, random_block_orders_end_verified_and_compacted)
{
    // A fixed seed keeps the shuffled orders the same from run to run with the same standard
    // library.
    std::mt19937 rng(2026);
    struct shape
    {
        int blocks;
        int blocks_per_piece;
        bool piece_layer;
    };
    // The shapes cover a single block, a file shorter than a piece, counts that need padding and
    // exact powers of two, with and without a piece layer.
    for (shape const s : {shape{1, 1, false}, shape{2, 1, false}, shape{3, 4, false}, shape{13, 4, false},
                          shape{13, 4, true}, shape{64, 8, true}, shape{100, 2, false}, shape{37, 16, true}})
    {
        for (int round = 0; round < 4; ++round)
        {
            file_tree f(s.blocks, s.blocks_per_piece, std::uint32_t(s.blocks + round));
            if (s.piece_layer)
            {
                ASSERT_TRUE(f.tree.set_piece_layer(f.piece_layer_bytes()));
            }
            std::vector<int> order(std::size_t(s.blocks));
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), rng);
            bitfield confirmed(s.blocks);
            for (int b : order)
            {
                auto const [status, first, count] = f.tree.add_block_hash(b, f.leaves[std::size_t(b)]);
                ASSERT_TRUE(status == block_hash_result::verified || status == block_hash_result::not_yet_known);
                // Whatever the answer, the range must contain the block just added.
                ASSERT_TRUE(first <= b && b < first + count);
                // A verified range can include padding leaves: with 3 blocks the last answer
                // covers 4, so the end is cut back to the block count before bits are set.
                if (status == block_hash_result::verified)
                    for (int i = first; i < std::min(first + count, s.blocks); ++i) confirmed.set_bit(i);
            }
            // Each block must have been reported as verified by some answer, since a caller learns
            // of earlier blocks only through the range of a later one.
            EXPECT_TRUE(confirmed.all_set()) << s.blocks;
            EXPECT_TRUE(f.tree.verified_leafs().all_set());
            // In a one-block file the root is also the only leaf, so there is no block layer to
            // store.
            auto const compact = s.blocks == 1 ? merkle_tree::mode_root_only : merkle_tree::mode_block_layer;
            EXPECT_EQ(f.tree.mode(), compact) << s.blocks;
            expect_nodes_match(f.tree, f.expected);
        }
    }
}

TEST(merkle_tree, one_block_file_is_its_root)
{
    file_tree f(1, 4);
    // The block's hash is the root, known from the start, so the leaf counts as verified before
    // any data arrives.
    EXPECT_TRUE(f.tree.verified_leafs().all_set());
    EXPECT_EQ(f.tree.add_block_hash(0, f.root), result(block_hash_result::verified, 0, 1));
    EXPECT_EQ(f.tree.add_block_hash(0, block_hashes(1, 3)[0]), result(block_hash_result::leaf_mismatch, 0, 1));
    EXPECT_EQ(f.tree.mode(), merkle_tree::mode_root_only);
}

TEST(merkle_tree, a_tree_without_root_refuses_instead_of_searching)
{
    auto const leaves = block_hashes(4, 3);
    merkle_tree tree(4, 1, nullptr);
    // Even with all four leaves present the range stays at one block, as there is no known node
    // above to check them against.
    for (int b = 0; b < 4; ++b)
        EXPECT_EQ(tree.add_block_hash(b, leaves[std::size_t(b)]), result(block_hash_result::not_yet_known, b, 1));
    EXPECT_FALSE(tree.insert_hashes(3, piece_index_t(0), leaves, {}).has_value());
    EXPECT_EQ(tree.mode(), merkle_tree::mode_root_only);

    merkle_tree unset;
    // A default-constructed tree has no shape at all, and both calls must still return cleanly.
    EXPECT_FALSE(unset.insert_hashes(0, piece_index_t(0), leaves, {}).has_value());
    EXPECT_TRUE(unset.collect_hashes(0, 0, 1, 0).empty());
}

TEST(merkle_tree, set_piece_layer)
{
    file_tree f(13, 4);
    auto bytes = f.piece_layer_bytes();
    bytes.push_back('x');
    // The length must be exactly 32 bytes per piece; one byte more is refused.
    EXPECT_FALSE(f.tree.set_piece_layer(bytes));
    bytes.pop_back();
    // One flipped bit changes the computed root, and the refused layer must leave the mode as it
    // was. The same XOR further down restores the byte.
    bytes[5] ^= 1;
    EXPECT_FALSE(f.tree.set_piece_layer(bytes));
    EXPECT_EQ(f.tree.mode(), merkle_tree::mode_root_only);
    bytes[5] ^= 1;
    EXPECT_TRUE(f.tree.set_piece_layer(bytes));
    EXPECT_EQ(f.tree.mode(), merkle_tree::mode_piece_layer);
    EXPECT_EQ(f.tree.piece_layer_hashes().size(), 4u);

    // One block per piece: the piece layer is the block layer.
    file_tree g(5, 1);
    EXPECT_TRUE(g.tree.set_piece_layer(g.piece_layer_bytes()));
    EXPECT_EQ(g.tree.mode(), merkle_tree::mode_block_layer);
    // The accepted layer holds the leaves themselves, already proved against the root, so all
    // blocks count as verified.
    EXPECT_TRUE(g.tree.verified_leafs().all_set());

    file_tree single(1, 4);
    // The only piece hash equals the root. The layer is accepted but adds nothing, so the mode
    // does not change.
    EXPECT_TRUE(single.tree.set_piece_layer(single.piece_layer_bytes()));
    EXPECT_EQ(single.tree.mode(), merkle_tree::mode_root_only);
}

TEST(merkle_tree, compact_modes_compute_every_node)
{
    // 13 blocks of 4 per piece: 4 pieces, the last one partly padding, and padding leaves 13..15.
    file_tree f(13, 4);
    ASSERT_TRUE(f.tree.set_piece_layer(f.piece_layer_bytes()));
    for (int i = 0; i < f.tree.size(); ++i)
    {
        // The piece layer starts at node 3 and, being a full layer, ends at 2 * 3 = 6. Nodes 0 to
        // 6 can be read or computed; everything below is unknown and reads as zero.
        bool const at_or_above_pieces = i < 2 * f.tree.piece_layer_start() + 1;
        ASSERT_EQ(f.tree.has_node(i), at_or_above_pieces) << i;
        ASSERT_EQ(f.tree.node(i), at_or_above_pieces ? f.expected[std::size_t(i)] : zero) << i;
        ASSERT_TRUE(f.tree.node_equals(i, at_or_above_pieces ? f.expected[std::size_t(i)] : zero)) << i;
    }
    auto full = f.tree.full_tree();
    ASSERT_EQ(full.size(), f.expected.size());
    EXPECT_TRUE(std::equal(full.begin(), full.begin() + 2 * f.tree.piece_layer_start() + 1, f.expected.begin()));
    // Knowing the piece hashes verifies no single block.
    EXPECT_EQ(f.tree.verified_leafs().count(), 0);

    file_tree g(13, 4, 2);
    std::vector<sha256_hash> const all(g.expected.begin(), g.expected.end());
    g.tree.load_tree(all, bitfield(13, true));
    ASSERT_EQ(g.tree.mode(), merkle_tree::mode_block_layer);
    for (int i = 0; i < g.tree.size(); ++i)
    {
        ASSERT_EQ(g.tree.node(i), g.expected[std::size_t(i)]) << i;
        ASSERT_TRUE(g.tree.node_equals(i, g.expected[std::size_t(i)])) << i;
        // Leaves 13 to 15 (nodes 28 to 30) read as zero, which is their right value, yet has_node
        // denies them because zero also means unknown.
        ASSERT_EQ(g.tree.has_node(i), i < g.first_leaf() + 13) << i;
    }
    EXPECT_EQ(g.tree.full_tree(), g.expected);
    // The piece layer is no longer stored in this mode and has to be computed from the blocks; it
    // must equal reference nodes 3 to 6.
    std::vector<sha256_hash> const piece_layer(g.expected.begin() + 3, g.expected.begin() + 7);
    EXPECT_EQ(g.tree.piece_layer_hashes(), piece_layer);
}

TEST(merkle_tree, load_tree_keeps_only_what_matches_the_root)
{
    file_tree f(8, 2);
    auto nodes = f.expected;
    nodes[f.first_leaf() + 5] = block_hashes(1, 9)[0];
    // The bitfield claims that every block is verified, but the wrong leaf 5 spoils its pair, so
    // blocks 4 and 5 lose both hash and bit. The claim counts only where the hashes bear it out.
    f.tree.load_tree(nodes, bitfield(8, true));
    ASSERT_EQ(f.tree.mode(), merkle_tree::mode_full);
    auto const verified = f.tree.verified_leafs();
    for (int b = 0; b < 8; ++b) EXPECT_EQ(verified[b], b != 4 && b != 5) << b;
    expect_nodes_match(f.tree, f.expected);

    // A wrong first hash or length is ignored.
    file_tree g(8, 2);
    auto wrong_root = g.expected;
    wrong_root[0] = zero;
    g.tree.load_tree(wrong_root, bitfield(8, true));
    // A tree of 8 blocks has 15 nodes, so 7 do not fit; the mode check below covers this call and
    // the one before.
    g.tree.load_tree(std::span(g.expected).first(7), bitfield(8, true));
    EXPECT_EQ(g.tree.mode(), merkle_tree::mode_root_only);

    // Nodes down to the piece layer only: kept as the piece layer.
    std::vector<sha256_hash> upper(g.expected.size());
    // Eight blocks at 2 per piece make 4 pieces at nodes 3 to 6, so the first 7 nodes end exactly
    // with the piece layer.
    std::copy(g.expected.begin(), g.expected.begin() + 7, upper.begin());
    g.tree.load_tree(upper, bitfield());
    EXPECT_EQ(g.tree.mode(), merkle_tree::mode_piece_layer);
}

TEST(merkle_tree, sparse_vector_round_trips)
{
    // Saves a tree, loads the result into a fresh one and saves again. The mask has one bit per
    // node and the list one hash per set bit, so the two must be kept together. Comparing the
    // second save as well catches a node lost or added by the load.
    auto const round_trip = [](file_tree& f, bitfield const& verified) {
        auto const [hashes, mask] = f.tree.build_sparse_vector();
        EXPECT_EQ(mask.size(), f.tree.size());
        EXPECT_EQ(int(hashes.size()), mask.count());
        merkle_tree copy(f.tree.num_blocks(), f.tree.blocks_per_piece(), f.root.data());
        copy.load_sparse_tree(hashes, mask, verified);
        EXPECT_EQ(copy.mode(), f.tree.mode());
        EXPECT_EQ(bits(copy.verified_leafs()), bits(f.tree.verified_leafs()));
        auto const [hashes2, mask2] = copy.build_sparse_vector();
        EXPECT_EQ(hashes2, hashes);
        EXPECT_EQ(bits(mask2), bits(mask));
    };

    // Part-way: the first piece's blocks verified against the piece layer.
    file_tree partial(13, 4);
    ASSERT_TRUE(partial.tree.set_piece_layer(partial.piece_layer_bytes()));
    for (int b = 0; b < 4; ++b) partial.tree.add_block_hash(b, partial.leaves[std::size_t(b)]);
    ASSERT_EQ(partial.tree.mode(), merkle_tree::mode_full);
    // In full mode the verified bits are passed along with the hashes; the two compact modes below
    // come back with the right bits from an empty bitfield.
    round_trip(partial, partial.tree.verified_leafs());

    file_tree pieces(13, 4);
    ASSERT_TRUE(pieces.tree.set_piece_layer(pieces.piece_layer_bytes()));
    round_trip(pieces, bitfield());

    file_tree blocks(13, 4);
    for (int b = 0; b < 13; ++b) blocks.tree.add_block_hash(b, blocks.leaves[std::size_t(b)]);
    ASSERT_EQ(blocks.tree.mode(), merkle_tree::mode_block_layer);
    round_trip(blocks, bitfield());

    file_tree fresh(13, 4);
    round_trip(fresh, bitfield());
}

TEST(merkle_tree, loading_over_a_block_layer_keeps_leaves_and_verified_bits_together)
{
    // Block 12 is the last: its sibling leaf is padding, all zero.
    file_tree f(13, 4);
    for (int b = 0; b < 13; ++b) f.tree.add_block_hash(b, f.leaves[std::size_t(b)]);
    ASSERT_EQ(f.tree.mode(), merkle_tree::mode_block_layer);

    bitfield mask(1);
    mask.set_bit(0);
    // This sparse tree holds nothing but the root, far less than the tree already knows. Loading
    // it must not throw away the block layer or leave its bits out of step with the leaves.
    f.tree.load_sparse_tree(std::span(&f.root, 1), mask, bitfield());
    EXPECT_EQ(f.tree.mode(), merkle_tree::mode_block_layer);
    EXPECT_EQ(f.tree.node(f.first_leaf() + 12), f.leaf(12));
    EXPECT_EQ(f.tree.add_block_hash(12, f.leaf(12)), result(block_hash_result::verified, 12, 1));
}

TEST(merkle_tree, a_failed_subtree_keeps_its_verified_leaves)
{
    // Blocks 0-3 known from resume data, only block 2 verified; a bad hash for block 3 fails the
    // pair (2, 3), and block 2 must stay verified with its hash.
    file_tree f(6, 2);
    std::vector<sha256_hash> nodes;
    bitfield mask(f.tree.size());
    // These are the root, both halves, the hashes of pieces 0 and 1, and blocks 0 to 3. They are
    // pushed in rising order because each set bit of the mask takes the next hash from the list.
    for (int i : {0, 1, 2, 3, 4, 7, 8, 9, 10})
    {
        nodes.push_back(f.expected[std::size_t(i)]);
        mask.set_bit(i);
    }
    bitfield verified(6);
    verified.set_bit(2);
    f.tree.load_sparse_tree(nodes, mask, verified);
    ASSERT_EQ(f.tree.mode(), merkle_tree::mode_full);
    ASSERT_TRUE(f.tree.verified_leafs()[2]);

    // The pair (2, 3) is checked against node 4. Clearing the whole failed pair would drop block 2
    // too, though it had been proved before.
    EXPECT_EQ(std::get<0>(f.tree.add_block_hash(3, block_hashes(1, 77)[0])), block_hash_result::subtree_failed);
    EXPECT_TRUE(f.tree.verified_leafs()[2]);
    EXPECT_EQ(f.tree.node(f.first_leaf() + 2), f.leaf(2));
    EXPECT_EQ(f.tree.add_block_hash(2, f.leaf(2)), result(block_hash_result::verified, 2, 1));
    // Its neighbour was kept, so block 3 alone completes the pair and needs no second copy of
    // block 2.
    EXPECT_EQ(std::get<0>(f.tree.add_block_hash(3, f.leaf(3))), block_hash_result::verified);
}

TEST(merkle_tree, partial_trees_of_huge_files_load_only_their_root)
{
    // 2^30 leaves: the flat form would take 64 GiB.
    sha256_hash const root = block_hashes(1, 2)[0];
    merkle_tree tree(merkle_max_blocks, 1 << 14, root.data());
    // The padded tree has 2^31 - 1 nodes, so the size only just fits an int.
    EXPECT_EQ(tree.size(), 0x7fffffff);
    bitfield mask(1);
    mask.set_bit(0);
    // A mask of one bit brings only the root, which the tree already has, so there is no reason to
    // leave the root-only mode.
    tree.load_sparse_tree(std::span(&root, 1), mask, bitfield());
    EXPECT_EQ(tree.mode(), merkle_tree::mode_root_only);
    EXPECT_EQ(tree.root(), root);
}

TEST(merkle_tree, sparse_trees_that_miss_the_root_are_dropped)
{
    file_tree f(13, 4);
    // The lambda builds a complete tree and returns just its saved form, so the source is gone
    // before the loads begin.
    auto const [hashes, mask] = [&] {
        file_tree source(13, 4);
        for (int b = 0; b < 13; ++b) source.tree.add_block_hash(b, source.leaves[std::size_t(b)]);
        return source.tree.build_sparse_vector();
    }();
    auto wrong = hashes;
    // One wrong hash changes the computed root, and then the whole load is dropped, not only the
    // part near that hash.
    wrong[3] = block_hashes(1, 4)[0];
    f.tree.load_sparse_tree(wrong, mask, bitfield());
    EXPECT_EQ(f.tree.mode(), merkle_tree::mode_root_only);
    // Too few hashes for the mask.
    f.tree.load_sparse_tree(std::span(hashes).first(5), mask, bitfield());
    EXPECT_EQ(f.tree.mode(), merkle_tree::mode_root_only);
    // The good data goes into the same tree that refused twice, which shows that the failed loads
    // left nothing behind.
    f.tree.load_sparse_tree(hashes, mask, bitfield());
    EXPECT_EQ(f.tree.mode(), merkle_tree::mode_block_layer);
}

TEST(merkle_tree, collect_hashes_on_small_trees)
{
    file_tree two(2, 1);
    for (int b = 0; b < 2; ++b) two.tree.add_block_hash(b, two.leaves[std::size_t(b)]);
    // The arguments are the layer counted up from the leaves, the first index, the number of
    // hashes and the proof layers. Even with 0 proof layers a single hash comes with its sibling,
    // without which it could not be hashed upwards.
    EXPECT_EQ(two.tree.collect_hashes(0, 0, 1, 0), (std::vector<sha256_hash>{two.leaves[0], two.leaves[1]}));

    file_tree three(3, 1);
    for (int b = 0; b < 3; ++b) three.tree.add_block_hash(b, three.leaves[std::size_t(b)]);
    // The sibling of the last block is a padding leaf, and its zero hash is sent like any other.
    EXPECT_EQ(three.tree.collect_hashes(0, 2, 1, 0), (std::vector<sha256_hash>{three.leaves[2], zero}));

    // Unknown nodes and requests outside the tree give nothing.
    file_tree fresh(8, 2);
    EXPECT_TRUE(fresh.tree.collect_hashes(0, 0, 2, 1).empty());
    // Index 3 with a count of 2 would run past the 4 leaves. The next two calls ask for more proof
    // layers than the tree has, and for a layer above the root.
    EXPECT_TRUE(three.tree.collect_hashes(0, 3, 2, 0).empty());
    EXPECT_TRUE(three.tree.collect_hashes(0, 0, 1, 5).empty());
    EXPECT_TRUE(three.tree.collect_hashes(3, 0, 1, 0).empty());
}

TEST(merkle_tree, hashes_from_a_complete_tree_fill_a_fresh_one)
{
    // 13 blocks, 4 per piece; the seed knows every block.
    file_tree seed(13, 4);
    for (int b = 0; b < 13; ++b) seed.tree.add_block_hash(b, seed.leaves[std::size_t(b)]);
    int const layers = merkle_num_layers(seed.num_leafs);
    // The file's first piece is number 10 in the torrent, so the piece numbers returned below must
    // have this offset added.
    piece_index_t const first_piece(10);

    // The piece layer (base 2), all four pieces, with uncles up to the root.
    file_tree f(13, 4);
    // Sixteen leaves make 4 layers below the root. Four hashes at base 2 are the whole piece layer
    // and hash to the root by themselves, so the reply holds no uncles.
    auto const reply = seed.tree.collect_hashes(2, 0, 4, layers - 3);
    ASSERT_EQ(reply.size(), 4u);
    auto const inserted = f.tree.insert_hashes(merkle_to_flat_index(layers - 2, 0), first_piece,
                                               std::span(reply).first(4), std::span(reply).subspan(4));
    ASSERT_TRUE(inserted.has_value());
    // No block hash was known before, so there is nothing the new piece hashes could confirm or
    // refute.
    EXPECT_TRUE(inserted->passed.empty());
    EXPECT_TRUE(inserted->failed.empty());
    EXPECT_EQ(f.tree.piece_layer_hashes(), seed.tree.piece_layer_hashes());

    // Blocks of piece 1, the fourth one bad: the piece's subtree fails.
    for (int b = 4; b < 7; ++b) f.tree.add_block_hash(b, f.leaves[std::size_t(b)]);
    EXPECT_EQ(f.tree.add_block_hash(7, block_hashes(1, 8)[0]), result(block_hash_result::subtree_failed, 4, 4));

    // Leaf hashes of piece 0 from the seed, with their uncles, against local block 1 gone wrong.
    f.tree.add_block_hash(1, block_hashes(1, 6)[0]);
    auto const leaves = seed.tree.collect_hashes(0, 0, 4, 2);
    // Four leaves hash up to node 3 on their own, which uses up part of the two proof layers; one
    // uncle, node 4, remains to be sent.
    ASSERT_EQ(leaves.size(), 4u + 1);
    auto const leaf_insert =
        f.tree.insert_hashes(f.first_leaf(), first_piece, std::span(leaves).first(4), std::span(leaves).subspan(4));
    ASSERT_TRUE(leaf_insert.has_value());
    ASSERT_EQ(leaf_insert->failed.size(), 1u);
    EXPECT_EQ(leaf_insert->failed[0].first, first_piece);
    // The failed block is given as an index within the piece, which is possible because the
    // received leaves can be compared one by one with ours.
    EXPECT_EQ(leaf_insert->failed[0].second, std::vector<int>{1});
    EXPECT_TRUE(f.tree.verified_leafs()[0]);
    // The received leaf replaced ours; the right block now verifies at once.
    EXPECT_EQ(f.tree.add_block_hash(1, f.leaves[1]), result(block_hash_result::verified, 1, 1));

    // Piece-layer hashes for pieces whose blocks are all in are checked on arrival; the last
    // piece's block is missing, so it waits.
    file_tree g(13, 4);
    // Blocks 0 to 11 are added with block 9 wrong, and block 12 is left out. Nothing can be
    // decided yet, as only the root is known.
    for (int b = 0; b < 12; ++b) g.tree.add_block_hash(b, b == 9 ? block_hashes(1, 2)[0] : g.leaves[std::size_t(b)]);
    auto const pieces = g.tree.insert_hashes(merkle_to_flat_index(layers - 2, 0), first_piece,
                                             std::span(reply).first(4), std::span(reply).subspan(4));
    ASSERT_TRUE(pieces.has_value());
    // Pieces 0 and 1 are complete and match their new hashes, so they are reported as 10 and 11.
    EXPECT_EQ(pieces->passed, (std::vector<piece_index_t>{first_piece, first_piece + piece_index_t::diff_type(1)}));
    ASSERT_EQ(pieces->failed.size(), 1u);
    EXPECT_EQ(pieces->failed[0].first, first_piece + piece_index_t::diff_type(2));
    // A piece hash alone cannot tell which of the four blocks is bad, so the list of blocks stays
    // empty.
    EXPECT_TRUE(pieces->failed[0].second.empty());
}

TEST(merkle_tree, insert_hashes_refuses_what_cannot_fit)
{
    file_tree f(8, 1);
    auto const& e = f.expected;
    // Nodes 12 to 14 are the leaves of blocks 5 to 7. A list of three counts as a range of four,
    // the next power of two.
    std::vector<sha256_hash> const three(e.begin() + 12, e.begin() + 15);
    // Three hashes at offset 6 of the 8-node leaf layer: 6 + 4 > 8.
    EXPECT_FALSE(f.tree.insert_hashes(7 + 6, piece_index_t(0), three, {}).has_value());
    // Two hashes at offset 1: not the start of a two-leaf subtree.
    std::vector<sha256_hash> const two(e.begin() + 8, e.begin() + 10);
    std::vector<sha256_hash> const uncles{e[3], e[2]};
    EXPECT_FALSE(f.tree.insert_hashes(8, piece_index_t(0), two, uncles).has_value());
    // A wrong proof.
    std::vector<sha256_hash> const first_two(e.begin() + 7, e.begin() + 9);
    // The pair (7, 8) hashes to node 3, whose uncles are 4 and then 2. Here the second is node 1,
    // so the result misses the root and nothing may be stored.
    std::vector<sha256_hash> const bad_uncles{e[4], e[1]};
    EXPECT_FALSE(f.tree.insert_hashes(7, piece_index_t(0), first_two, bad_uncles).has_value());
    EXPECT_EQ(f.tree.verified_leafs().count(), 0);
    // Too many uncles for a short range.
    std::vector<sha256_hash> const many(5, e[1]);
    EXPECT_FALSE(f.tree.insert_hashes(7 + 4, piece_index_t(0), three, many).has_value());
    // The nodes are numbered 0 to 14, so -1 and 15 fall just outside; after them an empty list is
    // refused as well.
    EXPECT_FALSE(f.tree.insert_hashes(-1, piece_index_t(0), two, {}).has_value());
    EXPECT_FALSE(f.tree.insert_hashes(15, piece_index_t(0), two, {}).has_value());
    EXPECT_FALSE(f.tree.insert_hashes(7, piece_index_t(0), {}, {}).has_value());

    // The right proof.
    std::vector<sha256_hash> const good_uncles{e[4], e[2]};
    // Node 3 with uncle 4 gives node 1, and with uncle 2 the root. The same two hashes failed
    // above, so only the proof made the difference.
    auto const ok = f.tree.insert_hashes(7, piece_index_t(0), first_two, good_uncles);
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(f.tree.verified_leafs()[0] && f.tree.verified_leafs()[1]);

    // A tree holding every block takes anything without a word.
    file_tree done(4, 1);
    ASSERT_TRUE(done.tree.set_piece_layer(done.piece_layer_bytes()));
    // The three hashes come from another file's tree and would not fit this one. The answer is
    // still a success, with no piece passed or failed.
    auto const nothing = done.tree.insert_hashes(3, piece_index_t(0), three, {});
    ASSERT_TRUE(nothing.has_value());
    EXPECT_TRUE(nothing->passed.empty() && nothing->failed.empty());
}

TEST(merkle_tree, random_peer_input_never_stores_a_wrong_node)
{
    file_tree f(13, 4);
    file_tree seed(13, 4);
    for (int b = 0; b < 13; ++b) seed.tree.add_block_hash(b, seed.leaves[std::size_t(b)]);
    int const layers = merkle_num_layers(f.num_leafs);
    std::mt19937 rng(7);
    // Real nodes in wrong places, foreign hashes and zeros.
    std::vector<sha256_hash> pool = f.expected;
    auto const foreign = block_hashes(8, 55);
    pool.insert(pool.end(), foreign.begin(), foreign.end());
    pool.push_back(zero);
    auto const pick = [&] { return pool[rng() % pool.size()]; };
    auto const random_list = [&](int max) {
        // The list has 0 to max hashes, so empty lists are tried too.
        std::vector<sha256_hash> list(rng() % std::uint32_t(max + 1));
        for (auto& h : list) h = pick();
        return list;
    };
    for (int round = 0; round < 3000; ++round)
    {
        if (round % 4 == 0)
        {
            // A real reply, whole or with one hash swapped.
            int const base = int(rng() % std::uint32_t(layers));
            int const width = 1 << (layers - base);
            int const count = 1 << (rng() % std::uint32_t(layers - base + 1));
            // Ranges that start in the file's blocks, not in the padding after them.
            int const starts = std::min(width / count, (((13 - 1) >> base) / count) + 1);
            // A multiple of count, so the range is exactly one subtree and a clean reply has to be
            // accepted.
            int const index = count * int(rng() % std::uint32_t(starts));
            // The last argument asks for uncles all the way to the root, so the proof does not
            // depend on what the receiving tree already knows.
            auto reply = seed.tree.collect_hashes(base, index, count, layers - base - 1);
            ASSERT_FALSE(reply.empty()) << base << " " << index << " " << count;
            bool const corrupt = rng() % 2 == 0;
            // The swapped hash may happen to equal the one it replaces, so a corrupt round is
            // allowed either outcome; only clean replies must succeed.
            if (corrupt) reply[rng() % reply.size()] = pick();
            auto const inserted = f.tree.insert_hashes(merkle_to_flat_index(layers - base, index), piece_index_t(0),
                                                       std::span(reply).first(std::size_t(count)),
                                                       std::span(reply).subspan(std::size_t(count)));
            if (!corrupt)
            {
                ASSERT_TRUE(inserted.has_value()) << base << ' ' << index << ' ' << count;
            }
        }
        else
        {
            // Node numbers run from -2 to two past the last node, and the lists are seldom a valid
            // range. The result is ignored; the node check at the end of the round decides.
            int const node = int(rng() % std::uint32_t(f.tree.size() + 4)) - 2;
            f.tree.insert_hashes(node, piece_index_t(0), random_list(9), random_list(6));
        }
        // Arguments below zero and past the tree are mixed in. The reply is not looked at, the
        // call merely has to return.
        f.tree.collect_hashes(int(rng() % 7) - 1, int(rng() % 20) - 2, int(rng() % 9) - 1, int(rng() % 7) - 1);
        if (round % 100 == 0)
        {
            merkle_tree copy(13, 4, f.root.data());
            // The mask has 0 to 39 bits for a tree of 31 nodes and rarely matches the number of
            // hashes. Every block is claimed to be verified, and the copy must still not hold a
            // wrong node.
            bitfield mask(int(rng() % 40));
            for (int i = 0; i < mask.size(); ++i)
                if (rng() % 2) mask.set_bit(i);
            copy.load_sparse_tree(random_list(20), mask, bitfield(13, true));
            ASSERT_NO_FATAL_FAILURE(expect_nodes_match(copy, f.expected)) << round;
        }
        ASSERT_NO_FATAL_FAILURE(expect_nodes_match(f.tree, f.expected)) << round;
    }
    for (int b = 0; b < 13; ++b)
    {
        // Had a wrong leaf been stored as verified, the right hash would now meet a mismatch or a
        // failed subtree.
        auto const status = std::get<0>(f.tree.add_block_hash(b, f.leaves[std::size_t(b)]));
        ASSERT_TRUE(status == block_hash_result::verified || status == block_hash_result::not_yet_known) << b;
    }
    // After all that input the true hashes alone still complete the tree.
    EXPECT_EQ(f.tree.mode(), merkle_tree::mode_block_layer);
}
