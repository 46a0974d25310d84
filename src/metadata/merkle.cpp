// Hash-tree routines over flat node arrays: roots, parents, subtree checks and proof insertion.
#include "quillon/aux/merkle.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/assert.hpp>

#include "quillon/hasher.hpp"

namespace quillon::aux {
namespace {

// Deep enough for any tree of 32-bit node indices.
constexpr int max_layers = 32;

// Each entry hashes two copies of the one before it, so entry i is the root of 2^i leaves that all
// hold the default-constructed hash of entry 0.
std::array<sha256_hash, max_layers> make_zero_subtree_hashes()
{
    std::array<sha256_hash, max_layers> table;
    for (std::size_t i = 1; i < table.size(); ++i) table[i] = merkle_hash_pair(table[i - 1], table[i - 1]);
    return table;
}

} // namespace

sha256_hash merkle_hash_pair(sha256_hash const& left, sha256_hash const& right)
{
    // One context per thread: making one costs an allocation, and trees hash millions of pairs.
    thread_local hasher256 h;
    // One update of 64 bytes costs less than two of 32.
    char pair[64];
    // Order matters: swapping the two halves gives a different hash, so callers must pass the pair
    // as it stands in the tree.
    std::memcpy(pair, left.data(), 32);
    std::memcpy(pair + 32, right.data(), 32);
    h.update(pair);
    sha256_hash const result = h.final();
    // The context outlives the call, so it has to be made ready for this thread's next pair.
    h.reset();
    return result;
}

sha256_hash merkle_compute_root(std::span<sha256_hash const> leaves, sha256_hash const& pad)
{
    return merkle_compute_root(leaves, pad, merkle_num_leafs(static_cast<int>(leaves.size())));
}

// Computes the root without building the tree. It works like a binary counter, with at most one
// finished subtree waiting per layer, so its memory use does not grow with the number of leaves.
// `pad` stands in for each missing leaf and may itself be the root of a subtree further down, as
// it is for piece hashes.
sha256_hash merkle_compute_root(std::span<sha256_hash const> leaves, sha256_hash const& pad, int width)
{
    // With no leaves, count would stay 0 and countr_zero would give 32, one past the last slot of
    // pending.
    BOOST_ASSERT(!leaves.empty());
    BOOST_ASSERT(std::has_single_bit(static_cast<std::uint32_t>(width)) && leaves.size() <= std::size_t(width));
    int const layers = merkle_num_layers(width);

    // pending[d] holds the complete subtree of 2^d leaves that waits for its right sibling;
    // after k leaves, the slots of the bits set in k are the live ones.
    std::array<sha256_hash, max_layers> pending;
    std::uint32_t count = 0;
    for (sha256_hash const& leaf : leaves)
    {
        sha256_hash node = leaf;
        int d = 0;
        // Adding a leaf is a carry: each low set bit of count is a finished left sibling to merge
        // with. The fourth leaf finds count 3, merges with pending[0], then pending[1], and lands
        // in pending[2].
        for (; count & (1u << d); ++d) node = merkle_hash_pair(pending[std::size_t(d)], node);
        pending[std::size_t(d)] = node;
        ++count;
    }

    // Fold the pending subtrees into the right edge, padding where no real leaf reaches.
    int d = std::countr_zero(count);
    sha256_hash node = pending[std::size_t(d)];
    sha256_hash layer_pad = pad;
    // The fold starts at layer d, so the padding must first be raised to that layer.
    for (int i = 0; i < d; ++i) layer_pad = merkle_hash_pair(layer_pad, layer_pad);
    // The position of `node` in its layer.
    std::uint32_t position = (count >> d) - 1;
    for (; d < layers; ++d)
    {
        // An odd position has a live left sibling in pending; an even one has only padding to its
        // right. With 3 leaves and width 4, node starts as leaf 2 at position 2, is hashed with
        // the pad, then joins pending[1] from position 1.
        node = (position & 1) ? merkle_hash_pair(pending[std::size_t(d)], node) : merkle_hash_pair(node, layer_pad);
        layer_pad = merkle_hash_pair(layer_pad, layer_pad);
        position >>= 1;
    }
    return node;
}

// Gives the root over tree_leafs / subtree_leafs zero hashes. For 8 and 2 the counter goes 2, 4,
// 8, which is two doublings, so table[2].
sha256_hash const& merkle_zero_subtree_hash(int tree_leafs, int subtree_leafs)
{
    static std::array<sha256_hash, max_layers> const table = make_zero_subtree_hashes();
    std::size_t doublings = 0;
    for (std::int64_t leafs = std::max(subtree_leafs, 1); leafs < tree_leafs; leafs *= 2) ++doublings;
    BOOST_ASSERT(doublings < table.size());
    return table[doublings];
}

// Overwrites each ancestor of the range up to the root of its subtree, so a caller that wants to
// compare with the old root must copy it first. With leaf_count 4 and first_leaf 3 it fills nodes
// 1 and 2, then node 0. leaf_count must be a power of two.
void merkle_compute_parents(std::span<sha256_hash> nodes, int leaf_count, int first_leaf)
{
    for (; leaf_count > 1; leaf_count /= 2)
    {
        // Left children have odd indices in the flat layout; a range starting at an even index
        // would pair nodes of different parents.
        BOOST_ASSERT(first_leaf % 2 == 1 && std::size_t(first_leaf + leaf_count) <= nodes.size());
        int const parent = merkle_get_parent(first_leaf);
        for (int i = 0; i < leaf_count; i += 2)
            nodes[std::size_t(parent + i / 2)] =
                merkle_hash_pair(nodes[std::size_t(first_leaf + i)], nodes[std::size_t(first_leaf + i + 1)]);
        first_leaf = parent;
    }
}

void merkle_compute_parents(std::span<sha256_hash> nodes, int leaf_count)
{
    merkle_compute_parents(nodes, leaf_count, leaf_count - 1);
}

void merkle_clear_subtree(std::span<sha256_hash> nodes, int leaf_count, int first_leaf)
{
    for (;; leaf_count /= 2)
    {
        std::fill_n(nodes.begin() + first_leaf, leaf_count, sha256_hash{});
        // Leaving only after the fill clears the one-node layer too, so the subtree's own root is
        // lost unless the caller puts it back.
        if (leaf_count <= 1) break;
        first_leaf = merkle_get_parent(first_leaf);
    }
}

// The upward pass hashes each pair whose two halves are known and overwrites the parent; the
// downward pass drops what no longer hangs from a known node. Node 0 may come out changed, so the
// caller has to compare it with the expected root.
void merkle_complete_partial_tree(std::span<sha256_hash> nodes, int const num_real_leafs)
{
    int const interior = static_cast<int>(nodes.size()) / 2;
    // Padding leaves are zero yet count as known, or the last real leaf of an odd-sized file could
    // not be paired. For interior nodes the difference is negative, so they need a real hash.
    auto const known = [&](int i) { return !nodes[std::size_t(i)].is_all_zeros() || i - interior >= num_real_leafs; };
    for (int i = interior - 1; i >= 0; --i)
    {
        int const left = merkle_get_first_child(i);
        if (known(left) && known(left + 1))
            nodes[std::size_t(i)] = merkle_hash_pair(nodes[std::size_t(left)], nodes[std::size_t(left + 1)]);
    }
    // Going down, a cleared node clears its whole subtree.
    for (int i = 0; i < interior; ++i)
    {
        int const left = merkle_get_first_child(i);
        if (nodes[std::size_t(i)].is_all_zeros() || !known(left) || !known(left + 1))
        {
            nodes[std::size_t(left)].clear();
            nodes[std::size_t(left + 1)].clear();
        }
    }
}

// Climbs from the block while the sibling subtree's real leaves are all present, and stops at the
// first ancestor with a known hash. If a leaf is missing, the returned root is a node whose hash
// is still zero, which tells the caller that nothing can be checked yet.
merkle_checkable_subtree merkle_find_checkable_subtree(std::span<sha256_hash const> nodes, int block,
                                                       int num_real_leafs)
{
    int const first_leaf_node = static_cast<int>(nodes.size()) / 2;
    // A one-node tree: the leaf is the root.
    if (first_leaf_node == 0) return {block, 1, 0};
    auto const leaf_known = [&](int leaf) { return !nodes[std::size_t(first_leaf_node + leaf)].is_all_zeros(); };

    int first = block;
    int width = 1;
    // Starting at the sibling works because both share a parent. If the sibling leaf is missing,
    // the first round returns this index, whose hash is zero.
    int root = merkle_get_sibling(first_leaf_node + block);
    for (int i = block; root > 0; i /= 2)
    {
        int const sibling_first = (i & 1) ? first - width : first + width;
        // The clamp skips padding: a sibling range wholly past the last real leaf is empty and
        // holds nothing up.
        int const sibling_end = std::min(sibling_first + width, num_real_leafs);
        for (int leaf = sibling_first; leaf < sibling_end; ++leaf)
            if (!leaf_known(leaf)) return {first, width, root};
        if (i & 1) first -= width;
        width *= 2;
        root = merkle_get_parent(root);
        if (!nodes[std::size_t(root)].is_all_zeros()) break;
    }
    // Stopping at node 0 bounds the climb in a tree whose root is unknown.
    return {first, width, root};
}

// Succeeds only if the hash already stands at `index` or the uncles lead from it to an ancestor
// that is known and matches. Nodes filled on the way stay in the tree on success.
bool merkle_insert_with_proof(std::span<sha256_hash> nodes, int index, sha256_hash const& hash,
                              std::span<sha256_hash const> uncles)
{
    int const num_nodes = static_cast<int>(nodes.size());
    if (hash.is_all_zeros() || index < 0 || index >= num_nodes) return false;
    if (index == 0 && !uncles.empty()) return false;
    sha256_hash& start = nodes[std::size_t(index)];
    if (!start.is_all_zeros() && start != hash) return false;
    if (uncles.empty()) return start == hash;

    // Every node this call fills, so that a failed proof leaves the tree as it found it.
    std::array<int, 2 * max_layers + 1> written;
    std::size_t num_written = 0;
    auto const undo = [&] {
        for (std::size_t i = 0; i < num_written; ++i) nodes[std::size_t(written[i])].clear();
        return false;
    };
    if (start.is_all_zeros())
    {
        start = hash;
        written[num_written++] = index;
    }

    int node = index;
    for (sha256_hash const& uncle : uncles)
    {
        // More uncles than layers above the node: the proof cannot be right.
        if (node == 0) return undo();
        int const sibling = merkle_get_sibling(node);
        sha256_hash& sibling_hash = nodes[std::size_t(sibling)];
        if (sibling_hash.is_all_zeros())
        {
            sibling_hash = uncle;
            written[num_written++] = sibling;
        }
        else if (sibling_hash != uncle)
            return undo();

        // The node may be either child, and the lower index is the left one.
        int const left = std::min(node, sibling);
        sha256_hash const computed = merkle_hash_pair(nodes[std::size_t(left)], nodes[std::size_t(left + 1)]);
        node = merkle_get_parent(node);
        sha256_hash& parent = nodes[std::size_t(node)];
        // A matching known ancestor settles the proof, so later uncles are not read.
        if (parent == computed) return true;
        if (!parent.is_all_zeros()) return undo();
        parent = computed;
        written[num_written++] = node;
    }
    // The proof never met a known ancestor.
    return undo();
}

void merkle_copy_verified_nodes(std::span<sha256_hash const> source, std::span<sha256_hash> destination,
                                sha256_hash const& root, bitfield& verified_leafs)
{
    BOOST_ASSERT(source.size() == destination.size());
    if (source.empty() || source[0] != root) return;
    destination[0] = source[0];
    int const interior = static_cast<int>(source.size()) / 2;
    int const first_leaf = interior;
    // Parents come before children, so a pair is copied only after its parent has reached the
    // destination. Below a pair that fails the check, nodes that were unknown in the destination
    // stay unknown.
    for (int i = 0; i < interior; ++i)
    {
        if (destination[std::size_t(i)].is_all_zeros()) continue;
        int const left = merkle_get_first_child(i);
        if (merkle_hash_pair(source[std::size_t(left)], source[std::size_t(left + 1)]) != destination[std::size_t(i)])
            continue;
        destination[std::size_t(left)] = source[std::size_t(left)];
        destination[std::size_t(left + 1)] = source[std::size_t(left + 1)];
        if (left < first_leaf) continue;
        // The bound leaves out padding leaves, which have no bit in verified_leafs.
        for (int leaf = left - first_leaf; leaf < left - first_leaf + 2 && leaf < verified_leafs.size(); ++leaf)
            verified_leafs.set_bit(leaf);
    }
}

// Checks only the last layer of the span against its parents, so passing a prefix of a tree checks
// a higher layer. A single node has no pairs and passes.
bool merkle_check_leaf_layer(std::span<sha256_hash const> nodes)
{
    int const first_leaf = static_cast<int>(nodes.size()) / 2;
    for (int i = first_leaf; i + 1 < static_cast<int>(nodes.size()); i += 2)
        if (merkle_hash_pair(nodes[std::size_t(i)], nodes[std::size_t(i + 1)])
            != nodes[std::size_t(merkle_get_parent(i))])
            return false;
    return true;
}

} // namespace quillon::aux
