// Seed mode: the files are taken as complete, and each piece is hashed the first time a peer asks
// for it. A piece that fails ends seed mode with a full check.
#include <algorithm>

#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

bool torrent::seed_mode_needs_hash(piece_index_t piece) const noexcept
{
    if (!m_seed_mode) return false;
    int const i = static_cast<int>(piece);
    return i >= m_verified.size() || !m_verified.get_bit(i);
}

bool torrent::is_verifying(piece_index_t piece) const
{
    int const i = static_cast<int>(piece);
    return i < m_verifying.size() && m_verifying.get_bit(i);
}

void torrent::set_verifying(piece_index_t piece)
{
    int const i = static_cast<int>(piece);
    if (m_verifying.size() <= i) m_verifying.resize(m_torrent_file->num_pieces(), false);
    m_verifying.set_bit(i);
}

disk_job_flags_t torrent::seed_mode_hash_flags() const
{
    return m_torrent_file->v1() && !m_v2_only ? disk_job_flags::v1_hash : disk_job_flags_t{};
}

int torrent::seed_mode_block_hashes(piece_index_t piece) const
{
    return m_torrent_file->v2() ? m_torrent_file->layout().blocks_in_piece_v2(piece) : 0;
}

torrent::seed_mode_verdict torrent::judge_seed_mode_piece(piece_index_t piece, sha1_hash const& sha1,
                                                          std::span<sha256_hash const> block_hashes)
{
    if (settings().get_bool(settings_pack::disable_hash_checks)) return seed_mode_verdict::passed;
    hash_verdict v1 = v1_verdict(piece, sha1);
    hash_verdict v2 = hash_verdict::unknown;
    if (m_torrent_file->v2())
    {
        using status = set_block_hash_result::result;
        int const blocks = std::min(seed_mode_block_hashes(piece), int(block_hashes.size()));
        need_hash_picker();
        v2 = hash_verdict::pass;
        set_block_hash_result last;
        for (int j = 0; m_hash_picker && j < blocks; ++j)
        {
            last = m_hash_picker->set_block_hash(piece, j * piece_picker::default_block_size,
                                                 block_hashes[std::size_t(j)]);
            if (last.status == status::block_hash_failed || last.status == status::piece_hash_failed)
                v2 = hash_verdict::fail;
        }
        // A tree that cannot decide yet (no piece layer) proves nothing: the piece counts as failed.
        if (blocks < 1 || last.status == status::unknown)
        {
            v1 = hash_verdict::fail;
            v2 = hash_verdict::fail;
        }
    }
    switch (piece_verdict(v1, v2))
    {
    case hash_verdict::inconsistent: return seed_mode_verdict::inconsistent;
    case hash_verdict::fail: return seed_mode_verdict::failed;
    default: return seed_mode_verdict::passed;
    }
}

} // namespace quillon::aux
