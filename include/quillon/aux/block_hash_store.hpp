// SHA-256 hashes of v2 blocks remembered as they were written, until the piece is hashed.
#pragma once

#include "quillon/sha1_hash.hpp"
#include "quillon/strong_typedef.hpp"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quillon::aux {

class block_hash_store
{
public:
    // All-zero hashes mean "not stored".
    void insert(piece_index_t piece, int block, int blocks_in_piece, sha256_hash const& hash);
    // The piece's hashes, removed; empty when none are stored.
    std::vector<sha256_hash> take_piece(piece_index_t piece);
    // One stored hash, removed; the piece goes once none is left.
    std::optional<sha256_hash> take_block(piece_index_t piece, int block);
    void clear_piece(piece_index_t piece);

private:
    std::mutex m_mutex;
    std::unordered_map<piece_index_t, std::vector<sha256_hash>> m_pieces;
};

} // namespace quillon::aux
