// hash_picker: which v2 Merkle hashes a torrent asks its peers for next, and what the hashes that
// arrive, or that it computes from its own blocks, prove.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quillon/bitfield.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/strong_typedef.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

class merkle_tree;

// One run of hashes from one layer of one file's tree, as asked, answered or refused on the wire.
struct hash_request
{
    file_index_t file{0};
    // Layers counted up from the blocks: 0 is the block layer.
    int base = 0;
    int index = 0;
    // 0: nothing to ask for.
    int count = 0;
    // How far above `base` the proof must reach.
    int proof_layers = 0;

    bool operator==(hash_request const&) const noexcept = default;
};

// The number of hashes a reply to `request` carries: the base hashes and their uncles.
int hash_reply_size(hash_request const& request) noexcept;

// Whether a request names a real range of a real file of `files`.
bool validate_hash_request(hash_request const& request, file_storage const& files) noexcept;

struct add_hashes_result
{
    bool valid = false;
    // Pieces whose stored block hashes the reply contradicts, with those blocks (indexes in the piece).
    std::vector<std::pair<piece_index_t, std::vector<int>>> hash_failed;
    // Pieces whose block hashes are now all proven.
    std::vector<piece_index_t> hash_passed;
};

struct set_block_hash_result
{
    enum class result : std::uint8_t
    {
        success = 0,
        // Nothing to check the block against yet.
        unknown = 1,
        block_hash_failed = 2,
        // The blocks combine to a wrong piece hash.
        piece_hash_failed = 3,
    };

    result status = result::unknown;
    // Relative to the first block of the piece.
    int first_verified_block = 0;
    int num_verified = 0;
};

class hash_picker
{
public:
    // Holds references: both must outlive the picker.
    hash_picker(file_storage const& files, std::vector<merkle_tree>& trees);

    // The next request for a peer that has `have`; count 0 when nothing is wanted from it.
    hash_request pick_hashes(typed_bitfield<piece_index_t> const& have, time_point now = clock_type::now());
    // A reply to `request`; not valid, changing nothing, when it does not fit or cannot be proven.
    add_hashes_result add_hashes(hash_request const& request, std::span<sha256_hash const> hashes);
    // A peer refused `request`: its hashes may be asked for again at once.
    void hashes_rejected(hash_request const& request);
    // The hash of the block at byte `offset` of `piece`, computed from our data.
    set_block_hash_result set_block_hash(piece_index_t piece, int offset, sha256_hash const& hash);
    // The piece failed without telling which blocks: asks peers for its block hashes first.
    void verify_block_hashes(piece_index_t piece);

    // A request may be repeated this long after it was sent.
    static constexpr time_duration request_timeout = std::chrono::seconds(3);
    // Piece-layer hashes are asked for in groups of this many.
    static constexpr int piece_group_size = 512;

private:
    struct piece_hash_request
    {
        time_point last_request_time = time_point::min();
        int num_requests = 0;
        bool have = false;
    };

    struct priority_block_request
    {
        file_index_t file{0};
        // Relative to the file's first piece.
        int file_piece = 0;
        time_point last_request_time = time_point::min();
        int num_requests = 0;
    };

    bool is_piece_request(hash_request const& request) const noexcept;
    bool is_block_request(hash_request const& request) const noexcept;
    // How many layers above `node`'s parent a proof must climb to reach a known node; -1 for the root.
    int layers_to_verify(file_index_t file, int node) const;
    std::vector<piece_hash_request>& groups_of(file_index_t file);
    std::vector<priority_block_request>::iterator find_block_request(file_index_t file, int file_piece);
    hash_request pick_block_hashes(time_point now);
    // Marks the groups of a piece request, which must name valid groups, with `update`.
    template <typename Update>
    void for_each_group(hash_request const& request, Update update);

    file_storage const& m_files;
    std::vector<merkle_tree>& m_merkle_trees;
    std::vector<std::vector<piece_hash_request>> m_piece_hash_requested;
    std::vector<priority_block_request> m_priority_block_requests;
    int m_piece_layer = 0;
    int m_piece_tree_root_layer = 0;
    int m_blocks_per_piece = 1;
};

} // namespace quillon::aux
