/*
 * Exercises the free functions that work on merkle trees stored as flat arrays, with the root at
 * index 0 and the children of node i at 2i + 1 and 2i + 2. Index arithmetic comes first, then
 * hashing of roots and parents, then the functions that fill, check or prune partly known trees.
 * Most tests build a full reference tree, blank or replace some nodes, run one function and
 * compare node by node. An all-zero hash marks an unknown node but is also the value of a padding
 * leaf, so functions that must tell them apart are given the number of blocks.
 */
#include "quillon/aux/merkle.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "metadata/reference_merkle.hpp"

using namespace quillon;
using namespace quillon::aux;
using quillon::test::block_hashes;
using quillon::test::reference_tree;
using quillon::test::sha256_pair;
using quillon::test::zero;

namespace {} // namespace

TEST(merkle_index, counts_and_positions)
{
    // Leaf counts round up to a power of two, and an empty file still gets one leaf. Eight leaves
    // need 8 + 4 + 2 + 1 = 15 nodes.
    EXPECT_EQ(merkle_num_leafs(0), 1);
    EXPECT_EQ(merkle_num_leafs(1), 1);
    EXPECT_EQ(merkle_num_leafs(5), 8);
    EXPECT_EQ(merkle_num_leafs(8), 8);
    EXPECT_EQ(merkle_num_leafs(1 << 30), 1 << 30);
    EXPECT_EQ(merkle_num_nodes(8), 15);
    // The largest tree (a 16 TiB file) still has an int's worth of nodes, counted without overflow.
    EXPECT_EQ(merkle_num_nodes(merkle_num_leafs(merkle_max_blocks)), std::int64_t{0x7fffffff});
    // One block more than 2^29 already rounds up to 2^30 leaves, hence 2^31 - 1 nodes, the largest
    // 32-bit int.
    EXPECT_EQ(merkle_num_nodes(merkle_num_leafs((1 << 29) + 1)), std::int64_t{0x7fffffff});
    EXPECT_EQ(merkle_num_layers(1), 0);
    EXPECT_EQ(merkle_num_layers(8), 3);
    EXPECT_EQ(merkle_layer_start(3), 7);
    EXPECT_EQ(merkle_first_child_at_depth(0, 3), 7);
    // Depth counts downwards from the given node, taking the left child each time: 2, then 5, then
    // 11.
    EXPECT_EQ(merkle_first_child_at_depth(2, 2), 11);
    // Layer 3 starts at 2^3 - 1 = 7, so offset 2 in it is node 9.
    EXPECT_EQ(merkle_to_flat_index(3, 2), 9);
    // Left children have odd indices and right ones even, so the sibling lies one up from 7 and
    // one down from 8.
    EXPECT_EQ(merkle_get_sibling(7), 8);
    EXPECT_EQ(merkle_get_sibling(8), 7);
}

TEST(merkle_index, relations_hold_for_every_node)
{
    // The first 5000 nodes cover layers 0 to 11 whole and part of layer 12, which starts at 4095,
    // so every layer boundary up to there is crossed.
    for (int i = 0; i < 5000; ++i)
    {
        int const layer = merkle_node_layer(i);
        int const offset = merkle_node_layer_offset(i);
        ASSERT_GE(i, merkle_layer_start(layer));
        ASSERT_LT(i, merkle_layer_start(layer + 1));
        ASSERT_EQ(merkle_to_flat_index(layer, offset), i);
        ASSERT_EQ(merkle_get_parent(merkle_get_first_child(i)), i);
        ASSERT_EQ(merkle_get_parent(merkle_get_first_child(i) + 1), i);
        ASSERT_EQ(merkle_node_layer(merkle_get_first_child(i)), layer + 1);
        // The root has no sibling, so node 0 is left out.
        if (i > 0)
        {
            ASSERT_EQ(merkle_get_sibling(merkle_get_sibling(i)), i);
        }
    }
}

TEST(merkle_compute_root, three_leaves_pad_the_fourth)
{
    auto const h = block_hashes(3, 1);
    EXPECT_EQ(merkle_compute_root(h, zero), sha256_pair(sha256_pair(h[0], h[1]), sha256_pair(h[2], zero)));
    // A single leaf is its own root; nothing is hashed and no padding is added.
    EXPECT_EQ(merkle_compute_root(std::span(h).first(1), zero), h[0]);
}

TEST(merkle_compute_root, matches_the_layered_tree_for_every_count)
{
    auto const all = block_hashes(70, 2);
    // Counts 1 to 70 include exact powers of two, their neighbours on both sides, and padded
    // widths up to 128.
    for (std::size_t count = 1; count <= all.size(); ++count)
    {
        std::vector<sha256_hash> const leaves(all.begin(), all.begin() + std::ptrdiff_t(count));
        ASSERT_EQ(merkle_compute_root(leaves, zero), reference_tree(leaves)[0]) << count;
    }
}

TEST(merkle_compute_root, pad_stands_for_whole_subtrees_and_width_widens)
{
    // The pad is a real, non-zero hash here, so a function that always padded with zeros would
    // fail.
    auto const h = block_hashes(3, 3);
    sha256_hash const pad = h[2];
    // Five leaves padded with `pad` to eight.
    std::vector<sha256_hash> padded = block_hashes(5, 4);
    std::vector<sha256_hash> const five = padded;
    padded.resize(8, pad);
    // Leaves 5, 6 and 7 are pads. The pair (6, 7) holds no real leaf at all, and its parent must
    // still be the hash of two pads, not the pad itself.
    EXPECT_EQ(merkle_compute_root(five, pad), reference_tree(padded)[0]);
    padded.resize(32, pad);
    // Five leaves alone would be padded to 8; the third argument forces 32, so three quarters of
    // the tree is built from pads only.
    EXPECT_EQ(merkle_compute_root(five, pad, 32), reference_tree(padded)[0]);
}

TEST(merkle_zero_subtree_hash, doubles_until_the_tree_width)
{
    sha256_hash const one = sha256_pair(zero, zero);
    // The zero hash is paired with itself once for each halving from the first number to the
    // second: 4 to 1 takes two steps, 8 to 4 one, and 4 to 4 none, which leaves zero.
    EXPECT_EQ(merkle_zero_subtree_hash(4, 1), sha256_pair(one, one));
    EXPECT_EQ(merkle_zero_subtree_hash(4, 4), zero);
    EXPECT_EQ(merkle_zero_subtree_hash(8, 4), one);
    EXPECT_EQ(merkle_zero_subtree_hash(1 << 10, 1), reference_tree(std::vector<sha256_hash>(1 << 10))[0]);
}

TEST(merkle_compute_parents, whole_tree_and_subtree)
{
    auto const expected = reference_tree(block_hashes(13, 5));
    // Thirteen blocks pad to 16 leaves and 31 nodes, with the leaves from node 15 on. Only those
    // are copied, so every inner node has to be computed.
    std::vector<sha256_hash> nodes(expected.size());
    std::copy(expected.begin() + 15, expected.end(), nodes.begin() + 15);
    // Only the subtree over leaves 4..7 (nodes 19..22, root node 4).
    merkle_compute_parents(nodes, 4, 19);
    EXPECT_EQ(nodes[4], expected[4]);
    EXPECT_EQ(nodes[9], expected[9]);
    // The partial call stops at the subtree's own root; nothing above node 4 is touched.
    EXPECT_EQ(nodes[0], zero);
    merkle_compute_parents(nodes, 16);
    EXPECT_EQ(nodes, expected);
}

TEST(merkle_clear_subtree, clears_leaves_and_ancestors_up_to_the_subtree_root)
{
    auto const expected = reference_tree(block_hashes(8, 6));
    auto nodes = expected;
    // Four leaves from node 11 are cleared, then their parents 5 and 6, then node 2. The tree's
    // root stays, although one of its children is now unknown.
    merkle_clear_subtree(nodes, 4, 11);
    for (int i : {11, 12, 13, 14, 5, 6, 2}) EXPECT_EQ(nodes[std::size_t(i)], zero) << i;
    for (int i : {0, 1, 3, 4, 7, 10}) EXPECT_EQ(nodes[std::size_t(i)], expected[std::size_t(i)]) << i;
}

TEST(merkle_complete_partial_tree, keeps_what_joins_the_root_through_pairs)
{
    auto const expected = reference_tree(block_hashes(8, 7));
    std::vector<sha256_hash> nodes(expected.size());
    nodes[0] = expected[0];
    // Leaves 0..3 complete their half; leaf 4 alone has no sibling; 5's and 6's parents are unknown.
    for (int i : {7, 8, 9, 10, 11, 2}) nodes[std::size_t(i)] = expected[std::size_t(i)];
    merkle_complete_partial_tree(nodes, 8);
    // The pairs (7, 8) and (9, 10) give nodes 3 and 4, those give node 1, and node 1 with the
    // stored node 2 reaches the root.
    for (int i : {0, 1, 2, 3, 4, 7, 8, 9, 10}) EXPECT_EQ(nodes[std::size_t(i)], expected[std::size_t(i)]) << i;
    // Leaf 11 was filled in but is wiped again: with 12 unknown it cannot be hashed up to node 5,
    // so nothing vouches for it.
    for (int i : {5, 6, 11, 12, 13, 14}) EXPECT_EQ(nodes[std::size_t(i)], zero) << i;
}

TEST(merkle_complete_partial_tree, padding_leaves_count_as_known)
{
    // Three blocks: leaf 2 (node 5) pairs with the zero padding leaf (node 6).
    auto const expected = reference_tree(block_hashes(3, 5));
    std::vector<sha256_hash> nodes(expected.size());
    for (int i : {0, 1, 5}) nodes[std::size_t(i)] = expected[std::size_t(i)];
    // The block count tells the function that node 6 is padding. Taken as unknown, its zero hash
    // would cost leaf 5 its partner, and node 2 could not be computed.
    merkle_complete_partial_tree(nodes, 3);
    for (int i : {0, 1, 2, 5}) EXPECT_EQ(nodes[std::size_t(i)], expected[std::size_t(i)]) << i;
    EXPECT_EQ(nodes[6], zero);
}

TEST(merkle_complete_partial_tree, wrong_leaves_cut_their_subtree_off)
{
    auto const expected = reference_tree(block_hashes(4, 8));
    std::vector<sha256_hash> nodes(expected.size());
    nodes[0] = expected[0];
    nodes[2] = expected[2];
    nodes[3] = block_hashes(1, 99)[0];
    nodes[4] = expected[4];
    // Parents are recomputed from their children, even where the array already held a value, the
    // root included. A caller therefore has to keep the expected root elsewhere and compare
    // afterwards.
    merkle_complete_partial_tree(nodes, 4);
    // The wrong leaf spreads up to the root, where the caller sees the mismatch.
    EXPECT_NE(nodes[0], expected[0]);
}

TEST(merkle_find_checkable_subtree, grows_while_siblings_are_complete)
{
    auto const expected = reference_tree(block_hashes(6, 9));
    std::vector<sha256_hash> nodes(expected.size());
    nodes[0] = expected[0];
    // Six blocks pad to eight leaves, which start at node 7.
    auto const leaf = [](int b) { return std::size_t(7 + b); };

    nodes[leaf(0)] = expected[leaf(0)];
    auto r = merkle_find_checkable_subtree(nodes, 0, 6);
    EXPECT_EQ(r.first_leaf, 0);
    EXPECT_EQ(r.num_leafs, 1);
    EXPECT_EQ(r.root, 8);

    nodes[leaf(1)] = expected[leaf(1)];
    // Leaves 0 and 1 are both present, so the range grows to their parent, node 3. It goes no
    // further because blocks 2 and 3 are missing.
    r = merkle_find_checkable_subtree(nodes, 1, 6);
    EXPECT_EQ(r.first_leaf, 0);
    EXPECT_EQ(r.num_leafs, 2);
    EXPECT_EQ(r.root, 3);

    // Blocks 4 and 5 are the real part of the right half; 6 and 7 are padding and never awaited.
    nodes[leaf(4)] = expected[leaf(4)];
    nodes[leaf(5)] = expected[leaf(5)];
    // The range covers four leaves although only two belong to blocks, so callers must expect
    // num_leafs to run past the last block.
    r = merkle_find_checkable_subtree(nodes, 5, 6);
    EXPECT_EQ(r.first_leaf, 4);
    EXPECT_EQ(r.num_leafs, 4);
    EXPECT_EQ(r.root, 2);

    // A known node stops the climb.
    nodes[5] = expected[5];
    // The same leaves as before, but node 5 now holds a hash to compare with, so the smallest
    // checkable range is the pair below it.
    r = merkle_find_checkable_subtree(nodes, 5, 6);
    EXPECT_EQ(r.num_leafs, 2);
    EXPECT_EQ(r.root, 5);
}

TEST(merkle_find_checkable_subtree, stops_at_the_top_of_a_rootless_tree)
{
    auto const expected = reference_tree(block_hashes(4, 10));
    auto nodes = expected;
    std::fill(nodes.begin(), nodes.begin() + 3, zero);
    // Every leaf is present and no inner node is known. The climb must end at node 0 even though
    // there is no hash there to check against.
    auto const r = merkle_find_checkable_subtree(nodes, 3, 4);
    EXPECT_EQ(r.first_leaf, 0);
    EXPECT_EQ(r.num_leafs, 4);
    EXPECT_EQ(r.root, 0);
}

TEST(merkle_insert_with_proof, proof_up_to_a_known_node)
{
    auto const expected = reference_tree(block_hashes(8, 11));
    std::vector<sha256_hash> nodes(expected.size());
    nodes[0] = expected[0];
    // Leaf 9 with uncles: leaf 10, node 3, node 2.
    std::vector<sha256_hash> const uncles{expected[10], expected[3], expected[2]};
    // Hashing 9 with 10 gives node 4, with uncle 3 node 1, and with uncle 2 the root. As the root
    // matches, the computed nodes and the uncles are all stored.
    EXPECT_TRUE(merkle_insert_with_proof(nodes, 9, expected[9], uncles));
    for (int i : {0, 1, 2, 3, 4, 9, 10}) EXPECT_EQ(nodes[std::size_t(i)], expected[std::size_t(i)]) << i;

    // Now node 4 is known: a proof for leaf 8 stops there after one uncle.
    EXPECT_TRUE(merkle_insert_with_proof(nodes, 8, expected[8], std::span(uncles).first(0)) == false);
    std::vector<sha256_hash> const one{expected[7]};
    // Leaf 8 and uncle 7 hash to node 3, which the first proof stored, so one uncle is enough.
    EXPECT_TRUE(merkle_insert_with_proof(nodes, 8, expected[8], one));
    EXPECT_EQ(nodes[7], expected[7]);
    // Without uncles it only tells whether the node already holds the hash.
    EXPECT_TRUE(merkle_insert_with_proof(nodes, 8, expected[8], {}));
}

TEST(merkle_insert_with_proof, failures_leave_the_tree_as_found)
{
    auto const expected = reference_tree(block_hashes(8, 12));
    auto const other = block_hashes(3, 13);
    std::vector<sha256_hash> nodes(expected.size());
    nodes[0] = expected[0];
    nodes[4] = expected[4];
    // All attempts run on the same tree and each is compared with this snapshot, so a stray node
    // is pinned to the attempt that left it.
    auto const before = nodes;

    struct attempt
    {
        int index;
        sha256_hash hash;
        std::vector<sha256_hash> uncles;
    };
    // The tree has nodes 0 to 14, so -1 and 15 lie just outside on either side. Only nodes 0 and 4
    // are known, and a proof must arrive at one of them with the right value.
    std::vector<attempt> const attempts{
        {9, zero, {expected[10]}},                                 // zero hash
        {0, expected[0], {expected[1]}},                           // the root has no uncles
        {9, other[0], {expected[10], expected[3], expected[2]}},   // wrong leaf: wrong root
        {11, expected[11], {expected[12], other[1], expected[1]}}, // wrong uncle
        {11, expected[11], {expected[12]}},                        // uncles end below a known node
        {10, expected[10], {other[2]}},                            // meets node 4 with a wrong value
        {-1, expected[1], {}},
        {15, expected[1], {}},
    };
    for (std::size_t i = 0; i < attempts.size(); ++i)
    {
        EXPECT_FALSE(merkle_insert_with_proof(nodes, attempts[i].index, attempts[i].hash, attempts[i].uncles)) << i;
        // A known node the proof contradicted is kept: a bad proof never erases what we knew.
        EXPECT_EQ(nodes, before) << i;
    }
}

TEST(merkle_insert_with_proof, rootless_tree_never_takes_a_proof)
{
    auto const expected = reference_tree(block_hashes(4, 17));
    std::vector<sha256_hash> nodes(expected.size());
    std::vector<sha256_hash> uncles{expected[4], expected[2]};
    // Uncles 4 and 2 lead exactly to node 0, but its stored hash is unknown, so there is nothing
    // to confirm the proof.
    EXPECT_FALSE(merkle_insert_with_proof(nodes, 3, expected[3], uncles));
    uncles.push_back(expected[0]);
    // An extra uncle that carries the true root changes nothing: a proof cannot supply its own
    // anchor.
    EXPECT_FALSE(merkle_insert_with_proof(nodes, 3, expected[3], uncles));
    EXPECT_EQ(nodes, std::vector<sha256_hash>(expected.size()));
}

TEST(merkle_copy_verified_nodes, takes_only_what_hashes_to_the_root)
{
    auto const expected = reference_tree(block_hashes(4, 14));
    auto source = expected;
    source[5] = block_hashes(1, 15)[0]; // leaf 2 is wrong, so leaves 2 and 3 are not taken
    std::vector<sha256_hash> destination(expected.size());
    bitfield verified(4);
    // Copying works down from the root: nodes 1 and 2 hash to it and are taken, 3 and 4 hash to
    // node 1 and are taken. Node 2 itself is good, but the wrong leaf 5 with 6 does not hash to
    // it, so neither child is copied or marked.
    merkle_copy_verified_nodes(source, destination, expected[0], verified);
    for (int i : {0, 1, 2, 3, 4}) EXPECT_EQ(destination[std::size_t(i)], expected[std::size_t(i)]) << i;
    EXPECT_EQ(destination[5], zero);
    EXPECT_EQ(destination[6], zero);
    EXPECT_TRUE(verified[0] && verified[1]);
    EXPECT_FALSE(verified[2] || verified[3]);

    // A source whose root differs gives nothing.
    std::vector<sha256_hash> untouched(expected.size());
    bitfield none(4);
    // The expected root given here is a foreign hash, so the check fails at the top and neither
    // array nor bits change.
    merkle_copy_verified_nodes(expected, untouched, source[5], none);
    EXPECT_EQ(untouched, std::vector<sha256_hash>(expected.size()));
    EXPECT_EQ(none.count(), 0);
}

TEST(merkle_check_leaf_layer, pairs_against_parents)
{
    auto nodes = reference_tree(block_hashes(8, 16));
    EXPECT_TRUE(merkle_check_leaf_layer(nodes));
    // The pair (11, 12) no longer hashes to node 5.
    nodes[12] = nodes[11];
    EXPECT_FALSE(merkle_check_leaf_layer(nodes));
    // A lone root has no leaf pairs to compare and passes.
    EXPECT_TRUE(merkle_check_leaf_layer(std::span(nodes).first(1)));
}
