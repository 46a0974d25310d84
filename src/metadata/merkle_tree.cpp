// merkle_tree: storage modes, on-demand nodes, loading, block verification and peers' hashes.
#include "quillon/aux/merkle_tree.hpp"

#include <algorithm>
#include <cstring>

#include <boost/assert.hpp>

#include "quillon/aux/bit_math.hpp"
#include "quillon/aux/merkle.hpp"

namespace quillon::aux {
namespace {

bool bits_all_set(bitfield const& bits, int first, int end)
{
    for (int i = first; i < end; ++i)
        if (!bits.get_bit(i)) return false;
    return true;
}

bool bits_any_set(bitfield const& bits, int first, int end)
{
    for (int i = first; i < end; ++i)
        if (bits.get_bit(i)) return true;
    return false;
}

// A partial tree from resume data is loaded flat only up to this size: a file of 256 GiB in
// 16 KiB blocks, 1 GiB of hashes.
constexpr int max_loaded_flat_nodes = 1 << 25;

// In the sparse form hashes are packed in the order of the mask's set bits, so this count is the
// position in the packed list of the hash for node `end`.
int bits_set_before(bitfield const& bits, int end)
{
    int count = 0;
    for (int i = 0; i < end; ++i) count += bits.get_bit(i) ? 1 : 0;
    return count;
}

} // namespace

// The tree keeps the root as a pointer and does not copy it, so the buffer must outlive the tree.
// The piece size is stored as a rounded-down logarithm, so blocks_per_piece has to be a power of
// two to be kept exactly.
merkle_tree::merkle_tree(int num_blocks, int blocks_per_piece, char const* root)
    : m_root(root),
      m_num_blocks(num_blocks),
      m_blocks_per_piece_log(static_cast<std::uint8_t>(log2_floor(static_cast<std::uint32_t>(blocks_per_piece)))),
      m_mode(mode_root_only)
{
    BOOST_ASSERT(num_blocks >= 0 && num_blocks <= merkle_max_blocks && blocks_per_piece >= 1);
}

sha256_hash merkle_tree::root() const { return m_root != nullptr ? sha256_hash(m_root) : sha256_hash{}; }

// A null pointer and an all-zero root both count as no root, and the loading and adding methods
// then have nothing to check hashes against.
bool merkle_tree::has_root() const { return m_mode != mode_unset && !root().is_all_zeros(); }

int merkle_tree::num_leafs() const noexcept { return merkle_num_leafs(m_num_blocks); }

int merkle_tree::num_pieces() const noexcept
{
    int const mask = blocks_per_piece() - 1;
    // Rounds up for a short last piece: 10 blocks at 4 per piece give 2 full pieces plus one for
    // the remainder, so 3.
    return (m_num_blocks >> m_blocks_per_piece_log) + ((m_num_blocks & mask) != 0 ? 1 : 0);
}

// In the flat layout a layer of w nodes starts at index w - 1; 3 pieces round up to a layer of 4,
// starting at node 3.
int merkle_tree::piece_layer_start() const noexcept { return merkle_num_leafs(num_pieces()) - 1; }

int merkle_tree::size() const noexcept { return static_cast<int>(merkle_num_nodes(num_leafs())); }

int merkle_tree::stored_layer_start() const noexcept
{
    return m_mode == mode_piece_layer ? piece_layer_start() : num_leafs() - 1;
}

// The hash of a piece made up wholly of padding blocks, which fills the piece layer past the last
// real piece.
sha256_hash const& merkle_tree::piece_pad() const { return merkle_zero_subtree_hash(blocks_per_piece(), 1); }

bool merkle_tree::has_node(int index) const
{
    if (index < 0 || index >= size()) return false;
    switch (m_mode)
    {
    case mode_root_only: return index == 0;
    case mode_full: return !m_nodes[std::size_t(index)].is_all_zeros();
    // Padding pieces are included, since their hash can be derived; the block layer below is
    // unknown in this mode.
    case mode_piece_layer: return index < 2 * piece_layer_start() + 1;
    // Padding leaves count as absent, which matches the flat form, where they are all zeros.
    case mode_block_layer: return index < num_leafs() - 1 + m_num_blocks;
    case mode_unset: break;
    }
    return false;
}

// Gives a zero hash for a node that is unknown. In the compact modes a node above the stored layer
// is hashed again on each call, at a cost that grows with the number of stored hashes below it.
sha256_hash merkle_tree::node(int index) const
{
    if (index < 0 || index >= size()) return {};
    switch (m_mode)
    {
    case mode_root_only: return index == 0 ? root() : sha256_hash{};
    case mode_full: return m_nodes[std::size_t(index)];
    case mode_piece_layer:
    case mode_block_layer: {
        bool const piece_layer = m_mode == mode_piece_layer;
        int const first = stored_layer_start();
        if (index > 2 * first) return {};
        // Walk down to the stored layer; the node is the root of `width` stored hashes there.
        int position = index;
        int width = 1;
        // With 3 blocks in a 4-leaf tree, node 2 walks down to node 5 with width 2, so k is 2 and
        // one stored leaf plus one padding leaf make the hash.
        for (; position < first; width *= 2) position = merkle_get_first_child(position);
        std::size_t const k = std::size_t(position - first);
        // A subtree wholly past the stored hashes must be caught here, because merkle_compute_root
        // needs at least one leaf. Its width is converted to blocks, since the zero table counts
        // from the leaf layer.
        if (k >= m_nodes.size()) return merkle_zero_subtree_hash(piece_layer ? width * blocks_per_piece() : width, 1);
        std::span<sha256_hash const> const stored(m_nodes);
        return merkle_compute_root(stored.subspan(k, std::min(std::size_t(width), stored.size() - k)),
                                   piece_layer ? piece_pad() : sha256_hash{}, width);
    }
    case mode_unset: break;
    }
    return {};
}

// Answers the same question as comparing with node(), but tests stored hashes in place and
// computes a hash only for nodes above the stored layer.
bool merkle_tree::node_equals(int index, sha256_hash const& h) const
{
    if (index < 0 || index >= size()) return h.is_all_zeros();
    switch (m_mode)
    {
    case mode_root_only: return (index == 0 ? root() : sha256_hash{}) == h;
    case mode_full: return m_nodes[std::size_t(index)] == h;
    case mode_piece_layer: {
        int const first = piece_layer_start();
        if (index > 2 * first) return h.is_all_zeros();
        if (index < first) return node(index) == h;
        if (index < first + num_pieces()) return m_nodes[std::size_t(index - first)] == h;
        return piece_pad() == h;
    }
    case mode_block_layer: {
        int const first = num_leafs() - 1;
        if (index >= first + m_num_blocks) return h.is_all_zeros();
        if (index < first) return node(index) == h;
        return m_nodes[std::size_t(index - first)] == h;
    }
    case mode_unset: break;
    }
    return h.is_all_zeros();
}

// The compact modes carry no bitfield, so the answer follows from the mode: a piece layer says
// nothing about single blocks, while a block layer was proven as a whole.
bitfield merkle_tree::verified_leafs() const
{
    switch (m_mode)
    {
    case mode_full: return m_block_verified;
    case mode_piece_layer: return bitfield(m_num_blocks, false);
    case mode_block_layer: return bitfield(m_num_blocks, true);
    case mode_unset:
    case mode_root_only: break;
    }
    // A one-block file's leaf is its root.
    return bitfield(m_num_blocks, m_num_blocks == 1);
}

std::vector<sha256_hash> merkle_tree::piece_layer_hashes() const
{
    switch (m_mode)
    {
    case mode_full: {
        // In the flat form, pieces whose hash is not known yet come out as zeros.
        auto const first = m_nodes.begin() + piece_layer_start();
        return {first, first + num_pieces()};
    }
    case mode_piece_layer: return m_nodes;
    case mode_block_layer: {
        std::vector<sha256_hash> hashes;
        hashes.reserve(std::size_t(num_pieces()));
        std::span<sha256_hash const> const leaves(m_nodes);
        std::size_t const per_piece = std::size_t(blocks_per_piece());
        // The last piece may have fewer blocks; it is still hashed at full piece width, with zero
        // leaves as padding.
        for (std::size_t first = 0; first < leaves.size(); first += per_piece)
            hashes.push_back(merkle_compute_root(leaves.subspan(first, std::min(per_piece, leaves.size() - first)),
                                                 sha256_hash{}, blocks_per_piece()));
        return hashes;
    }
    case mode_unset:
    case mode_root_only: break;
    }
    return {};
}

std::vector<sha256_hash> merkle_tree::full_tree() const
{
    if (m_mode == mode_unset) return {};
    std::vector<sha256_hash> tree(static_cast<std::size_t>(size()));
    switch (m_mode)
    {
    case mode_full: tree = m_nodes; break;
    case mode_piece_layer: {
        int const first = piece_layer_start();
        auto const layer = tree.begin() + first;
        std::copy(m_nodes.begin(), m_nodes.end(), layer);
        // Without real padding hashes here, the parents on the right edge would come out wrong and
        // the top would not match the root.
        std::fill(layer + std::ptrdiff_t(m_nodes.size()), layer + first + 1, piece_pad());
        // The nodes down to the piece layer form a tree of their own at the front of the array, so
        // only that prefix is computed and the blocks below stay zero.
        merkle_compute_parents(std::span(tree).first(std::size_t(2 * first + 1)), first + 1);
        break;
    }
    case mode_block_layer:
        std::copy(m_nodes.begin(), m_nodes.end(), tree.begin() + num_leafs() - 1);
        merkle_compute_parents(tree, num_leafs());
        break;
    case mode_unset:
    case mode_root_only: break;
    }
    // In root-only mode this is the one node that is filled in.
    tree[0] = root();
    return tree;
}

// Returns one hash per set bit of the mask, in index order, which is the pairing load_sparse_tree
// expects. The compact modes emit just their stored layer, as everything above it can be computed
// again.
std::pair<std::vector<sha256_hash>, bitfield> merkle_tree::build_sparse_vector() const
{
    if (m_mode == mode_unset) return {};
    std::pair<std::vector<sha256_hash>, bitfield> result{{}, bitfield(size())};
    auto& [hashes, mask] = result;
    switch (m_mode)
    {
    case mode_full:
        for (int i = 0; i < size(); ++i)
        {
            if (m_nodes[std::size_t(i)].is_all_zeros()) continue;
            hashes.push_back(m_nodes[std::size_t(i)]);
            mask.set_bit(i);
        }
        break;
    case mode_piece_layer:
    case mode_block_layer: {
        hashes = m_nodes;
        int const first = stored_layer_start();
        for (int i = 0; i < static_cast<int>(m_nodes.size()); ++i) mask.set_bit(first + i);
        break;
    }
    case mode_unset:
    case mode_root_only: break;
    }
    return result;
}

// The new layer is hashed up to the root before anything is replaced, so a refused layer leaves
// the tree as it was. An accepted one replaces the flat form along with any block hashes it held.
bool merkle_tree::set_piece_layer(std::span<char const> bytes)
{
    // The piece hashes already follow from the block layer, so the bytes are not looked at.
    if (m_mode == mode_block_layer) return true;
    if (m_mode == mode_unset || m_num_blocks == 0) return false;
    int const pieces = num_pieces();
    if (bytes.size() != std::size_t(pieces) * sha256_hash::size()) return false;
    // With a single block the piece hash is the root itself, and there is no layer to store.
    if (m_num_blocks == 1)
    {
        if (sha256_hash(bytes.data()) != root()) return false;
        reset_to_root_only();
        return true;
    }
    std::vector<sha256_hash> hashes(static_cast<std::size_t>(pieces));
    std::memcpy(hashes.data(), bytes.data(), bytes.size());
    if (merkle_compute_root(hashes, piece_pad()) != root()) return false;
    m_nodes = std::move(hashes);
    // When a piece is one block, the piece layer is the leaf layer, so every block counts as
    // verified.
    m_mode = m_blocks_per_piece_log == 0 ? mode_block_layer : mode_piece_layer;
    m_block_verified = bitfield();
    return true;
}

// A root or size that does not fit leaves the tree untouched. Otherwise only pairs that hash to an
// already accepted parent are copied, starting from the root.
void merkle_tree::load_tree(std::span<sha256_hash const> nodes, bitfield const& verified)
{
    if (!has_root() || nodes.empty() || nodes[0] != root() || nodes.size() != std::size_t(size())) return;
    if (nodes.size() > 1)
    {
        expand_to_full();
        merkle_copy_verified_nodes(nodes, m_nodes, root(), m_block_verified);
        apply_verified_bits(verified);
    }
    // The block layer is tried first because it keeps more; if that works, the mode is no longer
    // full and the second call returns at once.
    compact_to_block_layer();
    compact_to_piece_layer();
}

// Takes over one complete layer if it hashes to the root, and otherwise falls back to the root
// alone. `count` is the number of real nodes, without padding.
void merkle_tree::take_layer(std::span<sha256_hash const> nodes, bitfield const& mask, int first, int count,
                             sha256_hash const& pad, mode_t mode)
{
    std::size_t const k = std::size_t(bits_set_before(mask, first));
    if (nodes.size() >= k + std::size_t(count))
    {
        auto const layer = nodes.subspan(k, std::size_t(count));
        if (merkle_compute_root(layer, pad) == root())
        {
            m_nodes.assign(layer.begin(), layer.end());
            m_mode = mode;
            m_block_verified = bitfield();
            return;
        }
    }
    reset_to_root_only();
}

void merkle_tree::load_sparse_tree(std::span<sha256_hash const> nodes, bitfield const& mask, bitfield const& verified)
{
    if (!has_root() || m_num_blocks == 0) return;
    int const n = m_num_blocks;
    // The mask can be shorter than the tree, so bits are read only up to the smaller size.
    int const end = std::min(size(), mask.size());

    // Exactly the leaf layer.
    int const first_leaf = num_leafs() - 1;
    if (first_leaf < end && end >= first_leaf + n && bits_all_set(mask, first_leaf, first_leaf + n))
    {
        take_layer(nodes, mask, first_leaf, n, sha256_hash{}, mode_block_layer);
        return;
    }

    // Exactly the piece layer, nothing below it.
    int const first_piece = piece_layer_start();
    int const pieces = num_pieces();
    // A set bit below the piece layer rules this form out, as storing only piece hashes would lose
    // the block hashes that came with them.
    if (m_blocks_per_piece_log > 0 && first_piece < end && end >= first_piece + pieces
        && bits_all_set(mask, first_piece, first_piece + pieces) && !bits_any_set(mask, first_piece + pieces, end))
    {
        take_layer(nodes, mask, first_piece, pieces, piece_pad(), mode_piece_layer);
        return;
    }

    // Anything else: keep what connects to the root, in the flat form. That form costs 64 bytes
    // a block however little the data holds, so past a bound the tree keeps its root and
    // peers supply the hashes again.
    if (!nodes.empty() && bits_any_set(mask, 0, end) && size() <= max_loaded_flat_nodes)
    {
        expand_to_full();
        std::size_t next = 0;
        // The n-th set bit takes the n-th hash; if the hashes run out first, the remaining nodes
        // keep what they had.
        for (int i = 0; i < end && next < nodes.size(); ++i)
            if (mask.get_bit(i)) m_nodes[std::size_t(i)] = nodes[next++];
        merkle_complete_partial_tree(m_nodes, m_num_blocks);
        // The completion recomputes node 0 when both its children are known, so a mismatch means
        // the data belongs to another tree or is damaged, and all of it is dropped.
        if (m_nodes[0] == root())
        {
            // A leaf the completion dropped is no longer verified, whatever the tree held before.
            for (int i = 0; i < n; ++i)
                if (m_nodes[std::size_t(first_leaf + i)].is_all_zeros()) m_block_verified.clear_bit(i);
            apply_verified_bits(verified);
            compact_to_block_layer();
            return;
        }
    }
    reset_to_root_only();
}

// Stores the hash and checks the smallest subtree that can be judged. The result carries the block
// range it applies to: with 4 blocks and only the root known, blocks 0 to 2 each return
// not_yet_known, and block 3 settles all four as (0, 4).
std::tuple<block_hash_result, int, int> merkle_tree::add_block_hash(int block, sha256_hash const& h)
{
    BOOST_ASSERT(block >= 0 && block < m_num_blocks);
    // Nothing to check against.
    if (!has_root()) return {block_hash_result::not_yet_known, block, 1};

    int const first_leaf = num_leafs() - 1;
    // In these cases the leaf hash is already proven, so a new value is only compared and cannot
    // replace it.
    bool const trusted = m_mode == mode_block_layer || m_num_blocks == 1
                         || (m_mode == mode_piece_layer && m_blocks_per_piece_log == 0)
                         || (m_mode == mode_full && m_block_verified.get_bit(block));
    if (trusted)
    {
        auto const result =
            node_equals(first_leaf + block, h) ? block_hash_result::verified : block_hash_result::leaf_mismatch;
        return {result, block, 1};
    }

    expand_to_full();
    m_nodes[std::size_t(first_leaf + block)] = h;
    auto const [first, width, subtree_root] = merkle_find_checkable_subtree(m_nodes, block, m_num_blocks);
    // This must be a copy, because computing the parents overwrites the node it came from.
    sha256_hash const expected = m_nodes[std::size_t(subtree_root)];
    if (expected.is_all_zeros()) return {block_hash_result::not_yet_known, first, width};

    merkle_compute_parents(m_nodes, width, first_leaf + first);
    if (m_nodes[std::size_t(subtree_root)] != expected)
    {
        // Drop the bad leaves so that their blocks can be fetched and hashed again.
        clear_failed_leaves(width, first_leaf + first);
        // Clearing wiped the subtree's root as well. It is the known good hash that the next
        // attempt will be checked against, so it goes back in.
        m_nodes[std::size_t(subtree_root)] = expected;
        return {block_hash_result::subtree_failed, first, width};
    }

    // The subtree can reach into the padding, which has no bits to set.
    int const end = std::min(first + width, m_num_blocks);
    for (int i = first; i < end; ++i) m_block_verified.set_bit(i);
    // Compacting needs every leaf; try only when the next one is in or this was the last block.
    if (block + 1 == m_num_blocks || !m_nodes[std::size_t(first_leaf + block + 1)].is_all_zeros())
        compact_to_block_layer();
    return {block_hash_result::verified, first, width};
}

// Builds a small tree over the given hashes, proves its root with the uncles, and only then copies
// the range in. Leaves we already held are judged against it: pieces found good go to `passed`,
// bad ones to `failed`. A refusal returns nullopt and keeps the known hashes, though the tree may
// by then be in its flat form.
std::optional<insert_hashes_result> merkle_tree::insert_hashes(int first_node, piece_index_t file_first_piece,
                                                               std::span<sha256_hash const> hashes,
                                                               std::span<sha256_hash const> uncles)
{
    if (!has_root()) return std::nullopt;
    if (m_mode == mode_block_layer) return insert_hashes_result{};
    if (first_node < 0 || first_node >= size() || hashes.empty()) return std::nullopt;

    int const leafs = num_leafs();
    int const first_leaf = leafs - 1;
    int const n = m_num_blocks;
    int const layer_offset = merkle_node_layer_offset(first_node);
    int const layer_width = 1 << merkle_node_layer(first_node);
    if (hashes.size() > std::size_t(layer_width - layer_offset)) return std::nullopt;
    int const num_hashes = static_cast<int>(hashes.size());
    int const width = merkle_num_leafs(num_hashes);
    int const width_layers = merkle_num_layers(width);
    // The range must fit its layer and start where a subtree of `width` leaves starts.
    if (layer_offset + width > layer_width || layer_offset % width != 0) return std::nullopt;

    std::vector<sha256_hash> scratch(std::size_t(merkle_num_nodes(width)));
    std::copy(hashes.begin(), hashes.end(), scratch.begin() + width - 1);
    if (num_hashes < width)
    {
        // Besides refusing proofs that are too long, this bound keeps the shift below within the
        // number of leaves.
        if (uncles.size() > std::size_t(merkle_num_layers(leafs) - width_layers)) return std::nullopt;
        // The tail of a layer: missing nodes cover padding only.
        int const proven_leafs = width << uncles.size();
        if (proven_leafs != leafs)
            std::fill(scratch.begin() + width - 1 + num_hashes, scratch.end(),
                      merkle_zero_subtree_hash(leafs, proven_leafs));
    }
    merkle_compute_parents(scratch, width);

    // The shift reaches the ancestor only because the offset was checked to be a multiple of
    // width: node 5 with width 2 gives 5 >> 1 = 2, its parent.
    int const range_root = first_node >> width_layers;
    expand_to_full();
    // What was known has to be noted now, since inserting the proof fills in the range root and
    // its sibling.
    bool const range_root_known = !m_nodes[std::size_t(range_root)].is_all_zeros();
    bool const range_root_real_leaf = range_root > 0 && range_root >= first_leaf && range_root - first_leaf < n;
    bool const sibling_known =
        !uncles.empty() && range_root_real_leaf && !m_nodes[std::size_t(merkle_get_sibling(range_root))].is_all_zeros();

    if (!merkle_insert_with_proof(m_nodes, range_root, scratch[0], uncles)) return std::nullopt;

    insert_hashes_result result;
    int const log = m_blocks_per_piece_log;
    if (!uncles.empty() && range_root_real_leaf)
    {
        // The proof confirmed the sibling leaf too.
        int const sibling = merkle_get_sibling(range_root) - first_leaf;
        if (sibling >= 0 && sibling < n)
        {
            bool const was_verified = m_block_verified.get_bit(sibling);
            m_block_verified.set_bit(sibling);
            // Reported only when a piece is a single block whose hash was held but not yet
            // verified; a sibling learned from the proof itself says nothing about data we have.
            if (!was_verified && log == 0 && sibling_known)
                result.passed.push_back(file_first_piece + piece_index_t::diff_type(sibling));
        }
    }

    // Copy the proven range in, layer by layer up to its root, judging the leaves we held.
    int counted_piece = -1;
    int counted = 0;
    for (int node = first_node, from = width - 1, count = width;; count /= 2)
    {
        for (int q = 0; q < count; ++q)
        {
            int const j = node + q;
            sha256_hash const& value = scratch[std::size_t(from + q)];
            int const block = j - first_leaf;
            // Only the leaf layer gives a block number of 0 or more, so higher layers are simply
            // copied.
            if (block >= 0)
            {
                bool const known = j == range_root ? range_root_known : !m_nodes[std::size_t(j)].is_all_zeros();
                // insert_with_proof already wrote the range root, and only over an equal or unknown hash.
                bool const differs = j != range_root && m_nodes[std::size_t(j)] != value;
                int const piece = block >> log;
                piece_index_t const torrent_piece = file_first_piece + piece_index_t::diff_type(piece);
                if (known && differs)
                {
                    // Leaves come in order, so comparing with the last entry is enough to keep one
                    // entry per piece.
                    if (result.failed.empty() || result.failed.back().first != torrent_piece)
                        result.failed.emplace_back(torrent_piece, std::vector<int>{});
                    result.failed.back().second.push_back(block & (blocks_per_piece() - 1));
                }
                else if (known)
                {
                    if (piece != counted_piece)
                    {
                        counted_piece = piece;
                        counted = 0;
                    }
                    // A piece passes once all its blocks were held and matched; the minimum
                    // handles a short last piece. With 10 blocks at 4 per piece, piece 2 needs 10
                    // - 8 = 2 matches.
                    if (++counted == std::min(blocks_per_piece(), n - (piece << log)))
                        result.passed.push_back(torrent_piece);
                }
                if (block < n) m_block_verified.set_bit(block);
            }
            m_nodes[std::size_t(j)] = value;
        }
        if (count == 1) break;
        node = merkle_get_parent(node);
        from = merkle_get_parent(from);
    }

    // Piece hashes: check each piece whose blocks are all in.
    int const first_piece_node = piece_layer_start();
    int const pieces = num_pieces();
    if (log > 0 && first_node >= first_piece_node && first_node < first_piece_node + pieces)
    {
        // Taken from the tree and not from the piece size, because a file shorter than a piece has
        // fewer layers: 3 blocks at 8 per piece make a 4-leaf tree of depth 2, not 3.
        int const depth = merkle_num_layers(leafs) - merkle_num_layers(first_piece_node + 1);
        int const piece_width = 1 << depth;
        for (int k = 0; k < num_hashes && first_node - first_piece_node + k < pieces; ++k)
        {
            int const piece_node = first_node + k;
            int const first = merkle_first_child_at_depth(piece_node, depth);
            int const end = std::min(first + piece_width, first_leaf + n);
            bool const complete = std::none_of(m_nodes.begin() + first, m_nodes.begin() + end,
                                               [](sha256_hash const& leaf) { return leaf.is_all_zeros(); });
            if (!complete) continue;
            // This overwrites the piece node, so the comparison below uses the proven hash from
            // the argument.
            merkle_compute_parents(m_nodes, piece_width, first);
            piece_index_t const torrent_piece =
                file_first_piece + piece_index_t::diff_type(piece_node - first_piece_node);
            if (m_nodes[std::size_t(piece_node)] != hashes[std::size_t(k)])
            {
                clear_failed_leaves(piece_width, first);
                m_nodes[std::size_t(piece_node)] = hashes[std::size_t(k)];
                // The list of blocks stays empty: the piece hash shows that something in the piece
                // is wrong, but not which block.
                result.failed.emplace_back(torrent_piece, std::vector<int>{});
                continue;
            }
            result.passed.push_back(torrent_piece);
            for (int leaf = first; leaf < end; ++leaf) m_block_verified.set_bit(leaf - first_leaf);
        }
    }

    compact_to_block_layer();
    return result;
}

// Returns the hashes of the range followed by its uncles, lowest first, or nothing at all if one
// of them is missing. base_layer counts up from the leaves, with 0 as the leaf layer.
std::vector<sha256_hash> merkle_tree::collect_hashes(int base_layer, int index, int count, int proof_layers) const
{
    int const layers = merkle_num_layers(num_leafs());
    if (m_mode == mode_unset || base_layer < 0 || base_layer > layers || index < 0 || count <= 0 || proof_layers < 0)
        return {};
    // Subtracting count, where index + count could overflow, keeps the test valid for large
    // arguments.
    if (index > (1 << (layers - base_layer)) - count) return {};

    int const first_leaf = num_leafs() - 1;
    int const end_of_blocks = first_leaf + m_num_blocks;
    int const first = merkle_to_flat_index(layers - base_layer, index);
    std::vector<sha256_hash> result;
    if (base_layer == 0 && m_mode == mode_block_layer)
    {
        int const end = std::min(m_num_blocks, index + count);
        if (index < end) result.assign(m_nodes.begin() + index, m_nodes.begin() + end);
        // Positions past the last block are padding and become default hashes.
        result.resize(std::size_t(count));
    }
    else
    {
        result.reserve(std::size_t(count));
        for (int j = first; j < first + count; ++j)
        {
            // A padding leaf is not a stored node, yet its zero hash is a valid part of the
            // answer, so it must not end the request.
            if (!(base_layer == 0 && j >= end_of_blocks) && !has_node(j)) return {};
            result.push_back(node(j));
        }
    }

    // Uncles, from the range's root up.
    int const range_layers = merkle_num_layers(merkle_num_leafs(count));
    // Adding one makes the shift step up to ancestors: first 5 with two hashes gives (6 >> 1) - 1
    // = 2, the parent of nodes 5 and 6.
    int g = ((first + 1) >> range_layers) - 1;
    // The bound is inclusive, so a range of 2 hashes with proof_layers 3 gets uncles for layers 1,
    // 2 and 3; a proof_layers below range_layers adds none.
    for (int layer = range_layers; layer <= proof_layers; ++layer)
    {
        // The root has no sibling, so asking for more layers than the tree has gives an empty
        // result.
        if (g == 0 || !has_node(g)) return {};
        int const sibling = merkle_get_sibling(g);
        if (layer > 0 || base_layer != 0 || sibling < end_of_blocks)
        {
            if (!has_node(sibling)) return {};
            result.push_back(node(sibling));
        }
        else
        {
            // A lone block hash whose sibling is padding.
            result.emplace_back();
        }
        g = merkle_get_parent(g);
    }
    return result;
}

// Leaves verified earlier are saved and put back, so only unproven ones have to be fetched again.
// The subtree's root is cleared too, and both callers restore it afterwards.
void merkle_tree::clear_failed_leaves(int width, int first_node)
{
    int const first_leaf = num_leafs() - 1;
    std::vector<std::pair<int, sha256_hash>> kept;
    for (int node = first_node; node < first_node + width && node - first_leaf < m_num_blocks; ++node)
        if (m_block_verified.get_bit(node - first_leaf)) kept.emplace_back(node, m_nodes[std::size_t(node)]);
    merkle_clear_subtree(m_nodes, width, first_node);
    for (auto const& [node, hash] : kept) m_nodes[std::size_t(node)] = hash;
}

void merkle_tree::expand_to_full()
{
    BOOST_ASSERT(m_mode != mode_unset);
    if (m_mode == mode_full) return;
    // Keeps what the compact mode knew to be verified.
    m_block_verified = verified_leafs();
    m_nodes = full_tree();
    // Set last, because both calls above read the old mode to interpret the stored nodes.
    m_mode = mode_full;
}

// A bit counts only if the leaf's hash is present, so a block cannot be marked verified without a
// hash to back it.
void merkle_tree::apply_verified_bits(bitfield const& verified)
{
    int const first_leaf = num_leafs() - 1;
    int const end = std::min(m_num_blocks, verified.size());
    for (int i = 0; i < end; ++i)
        if (verified.get_bit(i) && !m_nodes[std::size_t(first_leaf + i)].is_all_zeros()) m_block_verified.set_bit(i);
}

void merkle_tree::compact_to_block_layer()
{
    if (m_mode != mode_full) return;
    if (m_num_blocks == 1)
    {
        reset_to_root_only();
        return;
    }
    // Dropping the interior nodes loses nothing once all leaves are proven, as node() can compute
    // them again.
    if (!m_block_verified.all_set()) return;
    keep_nodes(num_leafs() - 1, m_num_blocks);
    m_mode = mode_block_layer;
    m_block_verified = bitfield();
}

void merkle_tree::compact_to_piece_layer()
{
    if (m_mode != mode_full || m_blocks_per_piece_log == 0) return;
    int const first = piece_layer_start();
    // The prefix ends at the piece layer, so this tests the piece hashes against their parents. A
    // pair that is still missing fails, since two zero hashes do not hash to zero.
    if (!merkle_check_leaf_layer(std::span(m_nodes).first(std::size_t(2 * first + 1)))) return;
    // One known block hash is enough to stay in the flat form, because the piece layer has no
    // place for it.
    if (!std::all_of(m_nodes.begin() + num_leafs() - 1, m_nodes.end(),
                     [](sha256_hash const& h) { return h.is_all_zeros(); }))
        return;
    keep_nodes(first, num_pieces());
    m_mode = mode_piece_layer;
    m_block_verified = bitfield();
}

void merkle_tree::keep_nodes(int first, int count)
{
    auto const begin = m_nodes.begin() + first;
    // A new vector is built, where erasing in place would keep the large allocation and defeat the
    // compacting.
    m_nodes = std::vector<sha256_hash>(begin, begin + count);
}

// The root survives this, as it is read through m_root and not from the stored nodes.
void merkle_tree::reset_to_root_only()
{
    m_nodes = {};
    m_block_verified = bitfield();
    m_mode = mode_root_only;
}

} // namespace quillon::aux
