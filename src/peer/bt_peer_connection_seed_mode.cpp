// Serving a torrent in seed mode: a requested piece is hashed once before it is served; a piece
// that fails its hash ends seed mode, and the torrent checks its files.
#include <vector>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/progress_alerts.hpp"

namespace quillon::aux {

namespace {

// Seed-mode hash jobs in flight per connection.
constexpr int max_seed_mode_hashes = 3;

} // namespace

void bt_peer_connection::start_seed_mode_hash(torrent& t, piece_index_t piece)
{
    if (t.is_verifying(piece) || m_outstanding_piece_verification >= max_seed_mode_hashes) return;
    ++m_outstanding_piece_verification;
    peer_log(peer_log_alert::info, peer_log_event::SEED_MODE_FILE_ASYNC_HASH, "piece: %d", static_cast<int>(piece));
    std::vector<sha256_hash> hashes(std::size_t(t.seed_mode_block_hashes(piece)));
    // The vector's buffer stays where it is when the vector moves into the handler.
    std::span<sha256_hash> const out(hashes);
    m_disk_thread.async_hash(t.storage(), piece, out, t.seed_mode_hash_flags(),
                             [self = self_bt(), hashes = std::move(hashes)](piece_index_t p, sha1_hash const& sha1,
                                                                            storage_error const& error) {
                                 self->on_seed_mode_hashed(p, sha1, hashes, error);
                             });
    t.set_verifying(piece);
}

void bt_peer_connection::on_seed_mode_hashed(piece_index_t piece, sha1_hash const& sha1,
                                             std::span<sha256_hash const> block_hashes, storage_error const& error)
{
    run_disk_completion([&] {
        --m_outstanding_piece_verification;
        std::shared_ptr<torrent> const t = m_torrent.lock();
        if (!t || t->is_aborted()) return;
        if (error)
        {
            t->handle_disk_error("hash", error, this, 0);
            t->leave_seed_mode(torrent::seed_mode_exit::failed);
            return;
        }
        switch (t->judge_seed_mode_piece(piece, sha1, block_hashes))
        {
        case torrent::seed_mode_verdict::inconsistent:
            t->set_error(errors::make_error_code(errors::torrent_inconsistent_hashes), error_file_none);
            t->pause();
            return;
        case torrent::seed_mode_verdict::failed:
            peer_log(peer_log_alert::info, peer_log_event::SEED_MODE_FILE_HASH, "piece: %d failed",
                     static_cast<int>(piece));
            if (t->alerts().should_post<hash_failed_alert>())
                t->alerts().emplace_alert<hash_failed_alert>(t->alert_origin(), piece);
            t->leave_seed_mode(torrent::seed_mode_exit::failed);
            break;
        case torrent::seed_mode_verdict::passed:
            if (t->in_seed_mode()) t->set_piece_verified(piece);
            peer_log(peer_log_alert::info, peer_log_event::SEED_MODE_FILE_HASH, "piece: %d passed",
                     static_cast<int>(piece));
            // Every piece passed: seed mode ends without a check.
            if (t->in_seed_mode() && t->num_verified() == t->torrent_file().num_pieces())
                t->leave_seed_mode(torrent::seed_mode_exit::as_seed);
            break;
        }
        fill_send_buffer();
    });
}

} // namespace quillon::aux
