// merkle_tree: the known part of one file's SHA-256 block hash tree, kept as compact as its state allows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "quillon/bitfield.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/strong_typedef.hpp"

namespace quillon::aux {

enum class block_hash_result : std::uint8_t
{
    verified = 0,
    not_yet_known = 1,
    subtree_failed = 2,
    leaf_mismatch = 3,
};

struct insert_hashes_result
{
    // Pieces whose blocks are now all confirmed.
    std::vector<piece_index_t> passed;
    // Pieces with the blocks (indices inside the piece) whose local hash the peer contradicted;
    // no blocks means the whole piece failed.
    std::vector<std::pair<piece_index_t, std::vector<int>>> failed;
};

class merkle_tree
{
public:
    enum mode_t : std::uint8_t
    {
        // Default-made: no root, no blocks.
        mode_unset = 0,
        // Only the root is known.
        mode_root_only = 1,
        // All 2L - 1 nodes, unknown ones zero, with a verified bit per block.
        mode_full = 2,
        // The P piece-layer hashes, consistent with the root.
        mode_piece_layer = 3,
        // The n block hashes, consistent with the root; every block verified.
        mode_block_layer = 4,
    };

    merkle_tree() = default;
    // `root` points at 32 bytes that outlive the tree (the metadata); null means a zero root.
    merkle_tree(int num_blocks, int blocks_per_piece, char const* root);

    sha256_hash root() const;
    mode_t mode() const noexcept { return m_mode; }
    int num_blocks() const noexcept { return m_num_blocks; }
    int num_leafs() const noexcept;
    int num_pieces() const noexcept;
    int blocks_per_piece() const noexcept { return 1 << m_blocks_per_piece_log; }
    // The first node of the layer with one node per piece.
    int piece_layer_start() const noexcept;
    // 2L - 1.
    int size() const noexcept;

    bool has_node(int index) const;
    // Zero when unknown; computed from the stored layer when not stored.
    sha256_hash node(int index) const;
    // For an unknown node: whether h is zero.
    bool node_equals(int index, sha256_hash const& h) const;
    bitfield verified_leafs() const;
    // Empty when the piece layer is not known.
    std::vector<sha256_hash> piece_layer_hashes() const;
    // All 2L - 1 nodes, unknown ones zero; empty when unset.
    std::vector<sha256_hash> full_tree() const;
    // The known node hashes in index order, and a mask of 2L - 1 bits marking their indices.
    std::pair<std::vector<sha256_hash>, bitfield> build_sparse_vector() const;

    // The file's "piece layers" entry from the metainfo: false, changing nothing, when it has
    // the wrong length or does not hash to the root.
    bool set_piece_layer(std::span<char const> hashes);
    // A full node list from resume data; only nodes consistent with the root are taken.
    void load_tree(std::span<sha256_hash const> nodes, bitfield const& verified);
    // The nodes marked in `mask`, in index order, from resume data.
    void load_sparse_tree(std::span<sha256_hash const> nodes, bitfield const& mask, bitfield const& verified);

    // Takes the hash of one downloaded or checked block; the result comes with the range of
    // blocks (first, count) it concerns.
    std::tuple<block_hash_result, int, int> add_block_hash(int block, sha256_hash const& h);
    // The reply to a hash request: `hashes` for the nodes from first_node on, with the uncles
    // proving them. Empty when rejected.
    std::optional<insert_hashes_result> insert_hashes(int first_node, piece_index_t file_first_piece,
                                                      std::span<sha256_hash const> hashes,
                                                      std::span<sha256_hash const> uncles);
    // `count` hashes of the layer `base_layer` up from the leaves, from `index` on, followed by
    // the uncles up to proof_layers; empty when something needed is unknown.
    std::vector<sha256_hash> collect_hashes(int base_layer, int index, int count, int proof_layers) const;

private:
    bool has_root() const;
    // The first node of the layer the compact modes store.
    int stored_layer_start() const noexcept;
    sha256_hash const& piece_pad() const;
    void expand_to_full();
    // Clears the `width` leaves from node first_node on and the nodes above them up to their
    // subtree's root, after their hashes failed; verified leaves stay, since they are proven and
    // a cleared leaf with its verified bit would refuse its own block for good.
    void clear_failed_leaves(int width, int first_node);
    void apply_verified_bits(bitfield const& verified);
    void compact_to_block_layer();
    void compact_to_piece_layer();
    // Keeps only `count` nodes from `first` on, in a vector of that size.
    void keep_nodes(int first, int count);
    void reset_to_root_only();
    // Stores the `count` marked nodes from index `first` on as the layer of `mode` when they hash
    // to the root (the layer's missing tail padded with `pad`); else keeps only the root.
    void take_layer(std::span<sha256_hash const> nodes, bitfield const& mask, int first, int count,
                    sha256_hash const& pad, mode_t mode);

    char const* m_root = nullptr;
    std::vector<sha256_hash> m_nodes;
    // Only in mode_full.
    bitfield m_block_verified;
    int m_num_blocks = 0;
    std::uint8_t m_blocks_per_piece_log = 0;
    mode_t m_mode = mode_unset;
};

} // namespace quillon::aux
