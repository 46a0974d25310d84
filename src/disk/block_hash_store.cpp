// Keeping and handing out block hashes by piece.
#include "quillon/aux/block_hash_store.hpp"

#include <algorithm>
#include <utility>

namespace quillon::aux {

// Holds the hashes of single blocks, grouped by piece, until a reader takes them away. The first
// insert for a piece fixes its number of slots, and a block outside them is dropped. An all-zero
// slot means that no hash is there. Taking removes what it returns, so a hash is handed out once
// unless it is inserted again.
void block_hash_store::insert(piece_index_t piece, int block, int blocks_in_piece, sha256_hash const& hash)
{
    std::lock_guard lock(m_mutex);
    auto& hashes = m_pieces[piece];
    if (hashes.empty()) hashes.resize(static_cast<std::size_t>(blocks_in_piece));
    if (block >= 0 && block < static_cast<int>(hashes.size())) hashes[static_cast<std::size_t>(block)] = hash;
}

std::vector<sha256_hash> block_hash_store::take_piece(piece_index_t piece)
{
    std::lock_guard lock(m_mutex);
    auto const found = m_pieces.find(piece);
    if (found == m_pieces.end()) return {};
    auto hashes = std::move(found->second);
    m_pieces.erase(found);
    return hashes;
}

std::optional<sha256_hash> block_hash_store::take_block(piece_index_t piece, int block)
{
    std::lock_guard lock(m_mutex);
    auto const found = m_pieces.find(piece);
    if (found == m_pieces.end() || block < 0 || block >= static_cast<int>(found->second.size())) return std::nullopt;
    auto& stored = found->second[static_cast<std::size_t>(block)];
    if (stored.is_all_zeros()) return std::nullopt;
    auto const hash = std::exchange(stored, sha256_hash());
    // The last hash taken removes the piece as well, so no vector of empty slots stays behind.
    if (std::all_of(found->second.begin(), found->second.end(), [](auto const& h) { return h.is_all_zeros(); }))
        m_pieces.erase(found);
    return hash;
}

void block_hash_store::clear_piece(piece_index_t piece)
{
    std::lock_guard lock(m_mutex);
    m_pieces.erase(piece);
}

} // namespace quillon::aux
