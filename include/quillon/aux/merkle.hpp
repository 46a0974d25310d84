// Flat binary SHA-256 hash trees: node index arithmetic and the routines that compute, check and merge nodes.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

#include "quillon/bitfield.hpp"
#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

// Node 0 is the root, the children of node i are 2i + 1 and 2i + 2, and layer d
// (d = 0 at the root) starts at node 2^d - 1. A tree of L leaves (L a power of
// two) has 2L - 1 nodes and its leaves start at node L - 1.

// The most blocks a tree has: a file of 16 TiB in 16 KiB blocks. Its 2^31 - 1 nodes are the
// most an int index reaches.
constexpr int merkle_max_blocks = 1 << 30;

// The smallest power of two not below n, at least 1; n is at most merkle_max_blocks.
constexpr int merkle_num_leafs(int n) noexcept
{
    return n <= 1 ? 1 : static_cast<int>(std::bit_ceil(static_cast<std::uint32_t>(n)));
}
// In 64 bits: 2 * leafs overflows an int for the largest trees.
constexpr std::int64_t merkle_num_nodes(std::int64_t leafs) noexcept { return 2 * leafs - 1; }
// The number of layers above the leaves.
constexpr int merkle_num_layers(int leafs) noexcept
{
    return leafs <= 1 ? 0 : std::bit_width(static_cast<std::uint32_t>(leafs)) - 1;
}
constexpr int merkle_get_parent(int i) noexcept { return (i - 1) / 2; }
constexpr int merkle_get_sibling(int i) noexcept { return (i & 1) ? i + 1 : i - 1; }
constexpr int merkle_get_first_child(int i) noexcept { return 2 * i + 1; }
// The first node `depth` layers below node i.
constexpr int merkle_first_child_at_depth(int i, int depth) noexcept { return ((i + 1) << depth) - 1; }
constexpr int merkle_layer_start(int layer) noexcept { return (1 << layer) - 1; }
constexpr int merkle_to_flat_index(int layer, int offset) noexcept { return merkle_layer_start(layer) + offset; }
constexpr int merkle_node_layer(int i) noexcept { return std::bit_width(static_cast<std::uint32_t>(i) + 1) - 1; }
constexpr int merkle_node_layer_offset(int i) noexcept { return i - merkle_layer_start(merkle_node_layer(i)); }

// SHA-256 over the 64 bytes left followed by right: an interior node from its children.
sha256_hash merkle_hash_pair(sha256_hash const& left, sha256_hash const& right);

// The root of a tree over the leaves (not empty), padded to merkle_num_leafs(leaves) leaves
// with `pad`. Allocates nothing: it keeps one pending hash per layer.
sha256_hash merkle_compute_root(std::span<sha256_hash const> leaves, sha256_hash const& pad);
// The same padded to `width` leaves, a power of two not below the number of leaves.
sha256_hash merkle_compute_root(std::span<sha256_hash const> leaves, sha256_hash const& pad, int width);

// The zero hash hashed with itself once for each doubling of subtree_leafs until it reaches
// tree_leafs: (2^k, 1) is the root of an all-zero tree of 2^k leaves.
sha256_hash const& merkle_zero_subtree_hash(int tree_leafs, int subtree_leafs);

// Recomputes every interior node of the subtree whose `leaf_count` leaves start at node
// first_leaf, layer by layer up to its root.
void merkle_compute_parents(std::span<sha256_hash> nodes, int leaf_count, int first_leaf);
void merkle_compute_parents(std::span<sha256_hash> nodes, int leaf_count);

// Zeroes the leaf range and every ancestor range up to the subtree's root.
void merkle_clear_subtree(std::span<sha256_hash> nodes, int leaf_count, int first_leaf);

// After loading a sparse tree: recomputes every parent of two known children, then keeps only
// nodes joined to the root through complete sibling pairs. Leaves from num_real_leafs on are
// padding: zero, and known as such.
void merkle_complete_partial_tree(std::span<sha256_hash> nodes, int num_real_leafs);

struct merkle_checkable_subtree
{
    int first_leaf;
    int num_leafs;
    // The node to check the range against; zero when no known ancestor was found.
    int root;
};

// The smallest range around `block` whose real leaves are all known and whose root node is
// known, or the widest complete range below an unknown node.
merkle_checkable_subtree merkle_find_checkable_subtree(std::span<sha256_hash const> nodes, int block,
                                                       int num_real_leafs);

// Stores `hash` at node `index` if the uncle hashes (siblings going up) lead to a known
// ancestor. On failure nothing this call wrote is kept and nothing it found is erased.
bool merkle_insert_with_proof(std::span<sha256_hash> nodes, int index, sha256_hash const& hash,
                              std::span<sha256_hash const> uncles);

// Copies from source the nodes that hash up to `root` into destination, setting the bits of
// the leaves reached.
void merkle_copy_verified_nodes(std::span<sha256_hash const> source, std::span<sha256_hash> destination,
                                sha256_hash const& root, bitfield& verified_leafs);

// True when every pair of leaves hashes to its parent (a one-node tree passes).
bool merkle_check_leaf_layer(std::span<sha256_hash const> nodes);

} // namespace quillon::aux
