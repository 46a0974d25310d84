// A piece becoming had: pieces the host hands in, block writes, the hash check of a complete
// piece, and what a pass or a failure changes for the torrent, its peers and their trust.
#include "quillon/aux/torrent.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/piece_arrival.hpp"
#include "quillon/aux/saturating.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/aux/web_seed_files.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/progress_alerts.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/extensions.hpp"

namespace quillon::aux {

namespace {

// The job class handle_disk_error gives write failures.
constexpr int write_job = 1;

// disk_io_write_mode values.
constexpr int disable_os_cache = 2;
// Both of these modes make verify_piece flush the piece before it is hashed. add_piece acts on
// disable_os_cache alone, so in write_through mode its writes carry no flag and the flush comes
// with the hash job.
constexpr int write_through = 3;

// Rounds towards minus infinity: block offsets before a piece belong to earlier pieces.
int floor_quotient(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// A pass wins over a disk error. Both unknown and inconsistent come out as "-", since neither says
// that the data is bad.
char const* verdict_text(torrent::hash_verdict v, bool disk_error)
{
    if (v == torrent::hash_verdict::pass) return "passed";
    if (disk_error) return "disk failed";
    return v == torrent::hash_verdict::fail ? "failed" : "-";
}

} // namespace

// A hybrid torrent counts in v1 sizes until m_v2_only is set; a torrent without v1 hashes counts
// in v2 sizes from the start. Block splitting, the size check in add_piece and the failed byte
// count all follow this choice through hashed_piece_size.
bool torrent::uses_v2_piece_sizes() const noexcept { return m_v2_only || !m_torrent_file->v1(); }

int torrent::hashed_piece_size(piece_index_t piece) const
{
    file_storage const& fs = m_torrent_file->layout();
    return uses_v2_piece_sizes() ? fs.piece_size_v2(piece) : fs.piece_size(piece);
}

peer_request torrent::block_to_request(piece_block block) const
{
    return block_to_request(block, hashed_piece_size(block.piece_index));
}

// The last block of a piece is cut to what is left. With blocks of 16384 bytes and a piece of
// 40000, block 2 starts at 32768 and has 7232 bytes. The block index must lie inside the piece, as
// the length is not clamped from below. A torrent whose pieces are shorter than a block has one
// block for each piece.
peer_request torrent::block_to_request(piece_block block, int piece_size) const
{
    int const piece_length = m_torrent_file->piece_length();
    int const size =
        piece_length <= 0 ? piece_picker::default_block_size : std::min(piece_length, piece_picker::default_block_size);
    peer_request r;
    r.piece = block.piece_index;
    r.start = block.block_index * size;
    r.length = std::min(size, piece_size - r.start);
    return r;
}

// Takes a whole piece from the host and sends it down the same road as peer data: block writes,
// then the hash check once the last block is on its way. Input that does not fit, such as a wrong
// size or a bad index, is dropped without an error or an alert.
void torrent::add_piece(piece_index_t piece, std::span<char const> data, add_piece_flags_t flags)
{
    QUILLON_ASSERT_NETWORK_THREAD(m_ses);
    if (!m_torrent_file->is_valid() || piece < piece_index_t(0) || piece >= piece_index_t(m_torrent_file->num_pieces()))
        return;
    int const piece_size = hashed_piece_size(piece);
    if (data.size() != std::size_t(piece_size)) return;
    // A torrent that has everything and holds no picker takes nothing more, not even with
    // overwrite_existing.
    if (m_deleted || (m_have_all && !m_picker)) return;
    if (m_state == torrent_status::checking_files || m_state == torrent_status::checking_resume_data) return;

    bool const overwrite = bool(flags & add_piece_flags::overwrite_existing);
    // Everything below uses m_picker without a test, so this has to come first.
    need_picker();
    if (m_picker->is_had_or_passed(piece) && !overwrite) return;

    // Counts as one more peer while it is added, so that the piece is not picked meanwhile.
    m_picker->add_availability(piece);
    disk_job_flags_t const write_flags = settings().get_int(settings_pack::disk_io_write_mode) == disable_os_cache
                                             ? disk_job_flags::flush_piece | disk_job_flags::volatile_read
                                             : disk_job_flags_t{};
    // Rounds up so that a short last block counts: with blocks of 16384 bytes, 40000 bytes give
    // (40000 + 16383) / 16384 = 3.
    int const blocks = (piece_size + piece_picker::default_block_size - 1) / piece_picker::default_block_size;
    for (int b = 0; b < blocks; ++b)
    {
        piece_block const block{piece, b};
        bool const finished = m_picker->is_finished(block);
        // A block that is already written is skipped unless the host overwrites. One that has
        // arrived but is still being written is skipped even then, so that a second write of it is
        // not queued.
        if ((finished && !overwrite) || (!finished && m_picker->is_downloaded(block))) continue;

        peer_request const r = block_to_request(block, piece_size);
        debug_log("*** add_piece [ piece: %d | block: %d ]", static_cast<int>(piece), b);
        // The peers that asked for the block are counted before the host's own request, which
        // keeps the block requested while it is accepted.
        int const requesters = m_picker->num_peers(block);
        // The null peer marks the data as the host's own. piece_passed and piece_failed later find
        // that null among the downloaders and neither reward nor blame anyone for it.
        m_picker->mark_as_downloading(block, nullptr);
        // The empty sender has no connection, so on_block_written settles this write in the
        // torrent itself.
        write_block(r, data.data() + r.start, {}, write_flags);
        add_queued_write_bytes(r.length, false);
        // On the block that makes the piece whole this starts the hash check. With
        // disable_hash_checks set, the check is over before the call returns.
        mark_block_writing(block, nullptr, requesters);
    }
    // The piece may have passed at once and completed the torrent, which then let go of its picker.
    if (m_picker) m_picker->remove_availability(piece);
}

// Queues one block write. The handler holds a shared pointer, which keeps the torrent alive until
// the write is reported, and the checking generation of this moment, by which a write from before
// a new check of the files is recognised later.
bool torrent::write_block(peer_request const& r, char const* data, block_sender sender, disk_job_flags_t flags)
{
    QUILLON_ASSERT_NETWORK_THREAD(m_ses);
    // The observer is taken out beforehand because the arguments of the call below have no fixed
    // order of evaluation, and one of them moves the whole sender into the handler.
    std::shared_ptr<disk_observer> observer = std::move(sender.observer);
    return m_ses.disk_thread().async_write(
        m_storage.index(), r, data, std::move(observer),
        [self = shared_from_this(), r, generation = m_checking_generation, sender = std::move(sender)](
            storage_error const& error) { self->on_block_written(error, r, generation, sender); },
        flags);
}

// Counts bytes on their way to disk; on_block_written takes the same length off again. The alert
// goes out as a peer's block carries the queue over the limit, not for each block above it. With a
// limit of 1000, going from 800 to 1100 posts it and going on from 1100 to 1400 does not.
void torrent::add_queued_write_bytes(int length, bool from_peer)
{
    QUILLON_ASSERT_NETWORK_THREAD(m_ses);
    std::int64_t const queued = m_ses.stats_counters().inc_stats_counter(counters::queued_write_bytes, length);
    std::int64_t const queue_limit = settings().get_int(settings_pack::max_queued_disk_bytes);
    if (from_peer && queued > queue_limit && queued - length < queue_limit && alerts().should_post<performance_alert>())
        alerts().emplace_alert<performance_alert>(alert_origin(), performance_alert::too_high_disk_queue_limit);
}

// Moves an accepted block from requested to writing. The caller passes in the number of requesters
// because add_piece has to count them before it adds its own request.
void torrent::mark_block_writing(piece_block block, torrent_peer* peer, int requesters)
{
    QUILLON_ASSERT_NETWORK_THREAD(m_ses);
    // Remembered so that the check starts on the step from incomplete to complete. A block written
    // over one in a piece that was already whole starts no second check here.
    bool const was_finished = m_picker->is_piece_finished(block.piece_index);
    // End game: the other peers' requests are cancelled while the block is still requested, which
    // is what their cancel looks for; once it is writing, nothing would cancel them. The sender's
    // own request counts among them.
    if (requesters > 1) cancel_block(block);
    m_picker->mark_as_writing(block, peer);
    // Every block is written or on its way: the hash job queues behind the writes.
    if (!was_finished && m_picker->is_piece_finished(block.piece_index)) verify_piece(block.piece_index);
}

void torrent::announce_if_arriving_soon(piece_index_t piece)
{
    // The setting is in milliseconds, and zero or less turns early announcements off.
    int const within = settings().get_int(settings_pack::predictive_piece_announce);
    // The block may have completed the piece, and the piece passed and the torrent let go of its
    // picker, as it was accepted.
    if (within <= 0 || !m_picker || have_piece(piece) || is_predictive_piece(piece)) return;
    std::optional<time_duration> const left = time_until_piece_arrives(*m_picker, piece);
    if (!left || *left > std::chrono::milliseconds(within)) return;
    // The remaining time goes no further than the peer log; what matters to later code is that the
    // piece is entered in m_predictive_pieces.
    predicted_have_piece(piece, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count()));
}

void torrent::on_block_written(storage_error const& error, peer_request const& r, std::uint8_t generation,
                               block_sender const& sender)
{
    QUILLON_ASSERT_NETWORK_THREAD(m_ses);
    // Done ahead of every return, so that stale, cancelled and failed writes also leave the queue
    // counter balanced.
    m_ses.stats_counters().inc_stats_counter(counters::queued_write_bytes, -r.length);
    // A connection that sent the block settles the write itself; blocks without one are settled
    // below.
    if (sender.connection) return sender.connection->on_block_written(*this, error, r, generation);
    try
    {
        settle_written_block(error, r, generation, {});
    }
    catch (...)
    {
        handle_exception();
    }
}

// Brings the picker in line with the result of a write and tells the caller what became of it.
// Stale means that the picker had nothing to record, finished that the block was marked as
// written, and cancelled or failed that it was reopened.
torrent::block_write_outcome torrent::settle_written_block(storage_error const& error, peer_request const& r,
                                                           std::uint8_t generation, block_writer const& writer)
{
    QUILLON_ASSERT_NETWORK_THREAD(m_ses);
    // A write queued under an earlier checking generation must not touch the piece state that has
    // been built up since.
    if (m_abort || generation != m_checking_generation) return block_write_outcome::stale;
    // Dividing by the full block size agrees with block_to_request even for shorter pieces: those
    // have the single block 0, which starts at 0.
    piece_block const block{r.piece, r.start / piece_picker::default_block_size};
    peer_connection_interface* const connection = writer.connection;
    if (!error)
    {
        // A block the host added over one already written, or once the torrent seeds, needs nothing
        // more; nor does one whose piece failed and was reopened before this write finished, which a
        // back end hashing from its store buffer allows. A peer's block is reported even then: such a
        // back end passes the piece, and may complete the torrent, before the block reaches the file.
        bool const from_peer = connection != nullptr;
        if (!from_peer && (!m_picker || m_picker->is_finished(block) || !m_picker->is_downloaded(block)))
            return block_write_outcome::stale;
        // Kept in a variable because release_picker_if_seed may drop the picker before the outcome
        // is returned.
        bool const picking = bool(m_picker);
        if (picking)
        {
            // The block has to be marked as finished before check_once_written runs, which counts
            // the blocks still being written to decide whether a postponed check can start.
            m_picker->mark_as_finished(block, from_peer ? connection->peer_info_struct() : nullptr);
            release_picker_if_seed();
            check_once_written(block.piece_index);
        }
        if (alerts().should_post<block_finished_alert>())
            alerts().emplace_alert<block_finished_alert>(alert_origin(), writer.endpoint, writer.pid, block.block_index,
                                                         block.piece_index);
        return picking ? block_write_outcome::finished : block_write_outcome::stale;
    }
    bool const aborted = error.ec == boost::asio::error::operation_aborted;
    // The block is reopened: the piece is checked again once it is whole.
    std::erase(m_checks_after_writes, r.piece);
    if (m_picker)
    {
        // A cancelled write says nothing about the disk, so the block is just given back. A real
        // failure also clears the requests for the block and may take back a pass.
        if (aborted)
            m_picker->mark_as_canceled(block, nullptr);
        else
        {
            // A block left "writing" would never be written again.
            cancel_block(block);
            // Read before write_failed, which can undo a pass that was given while this block was
            // still on its way to the file. Comparing before and after shows whether the piece was
            // lost and passed_piece_not_written has to be called.
            bool const passed = m_picker->is_had_or_passed(r.piece);
            m_picker->write_failed(block);
            clear_failed_piece(r.piece);
            if (passed && !m_picker->is_had_or_passed(r.piece)) passed_piece_not_written(r.piece);
        }
    }
    update_gauge();
    // Reported also without a picker: the file error must still stop the torrent.
    handle_disk_error("write", error, connection, write_job);
    return aborted ? block_write_outcome::cancelled : block_write_outcome::failed;
}

// Starts the hash check of a piece whose blocks are all written or queued. With
// disable_hash_checks set the result is handled inside this call, which can complete the torrent,
// so callers must test m_picker again afterwards.
void torrent::verify_piece(piece_index_t piece)
{
    int const mode = settings().get_int(settings_pack::disk_io_write_mode);
    disk_job_flags_t flags;
    if (mode == write_through) flags = disk_job_flags::flush_piece;
    if (mode == disable_os_cache) flags = disk_job_flags::flush_piece | disk_job_flags::volatile_read;
    // The condition has to match the one in v1_verdict; otherwise that method would compare a
    // SHA-1 that was not asked for.
    if (m_torrent_file->v1() && !m_v2_only) flags |= disk_job_flags::v1_hash;

    std::vector<sha256_hash> hashes;
    // Stays empty for a torrent without v2 hashes, and on_piece_verified reads an empty vector as
    // no v2 verdict.
    if (m_torrent_file->v2()) hashes.resize(std::size_t(m_torrent_file->layout().blocks_in_piece_v2(piece)));
    std::uint8_t const generation = m_checking_generation;
    // This check replaces any that was waiting for writes to finish.
    std::erase(m_checks_after_writes, piece);
    need_picker();
    m_picker->started_hashing(piece);

    if (settings().get_bool(settings_pack::disable_hash_checks))
    {
        on_piece_verified(std::move(hashes), piece, sha1_hash(), storage_error(), generation);
        return;
    }
    // The vector's buffer stays where it is when the vector moves into the handler.
    std::span<sha256_hash> const out(hashes);
    // The disk job fills the buffer through out, while the handler owns the vector behind it. The
    // results are therefore in place when the handler moves the vector on.
    m_ses.disk_thread().async_hash(m_storage.index(), piece, out, flags,
                                   [self = shared_from_this(), hashes = std::move(hashes), generation](
                                       piece_index_t p, sha1_hash const& h, storage_error const& error) mutable {
                                       self->on_piece_verified(std::move(hashes), p, h, error, generation);
                                   });
}

// Joins the two verdicts on one piece. Unknown gives way to the other side: pass with unknown is
// pass, fail with unknown is fail. A pass against a fail means that the v1 and v2 hashes describe
// different data, which is a fault of the torrent and not of the piece.
torrent::hash_verdict torrent::piece_verdict(hash_verdict v1, hash_verdict v2) noexcept
{
    if ((v1 == hash_verdict::pass && v2 == hash_verdict::fail)
        || (v1 == hash_verdict::fail && v2 == hash_verdict::pass))
        return hash_verdict::inconsistent;
    if (v1 == hash_verdict::pass || v2 == hash_verdict::pass) return hash_verdict::pass;
    if (v1 == hash_verdict::fail || v2 == hash_verdict::fail) return hash_verdict::fail;
    return hash_verdict::unknown;
}

torrent::hash_verdict torrent::v1_verdict(piece_index_t piece, sha1_hash const& hash) const
{
    // Unknown rather than fail, so that the v2 verdict decides alone.
    if (!m_torrent_file->v1() || m_v2_only) return hash_verdict::unknown;
    return hash == m_torrent_file->hash_for_piece(piece) ? hash_verdict::pass : hash_verdict::fail;
}

// Feeds the block hashes into the hash picker one by one and judges the piece by what that proves.
// One hash can complete a larger part of the tree, so the answer may also cover neighbouring
// pieces: those proven are marked as had, those disproven are failed here. The verdict returned is
// for this piece alone.
torrent::hash_verdict torrent::on_blocks_hashed(piece_index_t piece, std::span<sha256_hash const> block_hashes)
{
    need_hash_picker();
    if (!m_hash_picker) return hash_verdict::unknown;
    using status = set_block_hash_result::result;
    int const blocks_per_piece = m_torrent_file->layout().blocks_per_piece();
    int const blocks = static_cast<int>(block_hashes.size());
    std::vector<bool> verified(block_hashes.size(), false);
    // Other finished pieces the block hashes prove along with this one.
    std::vector<piece_index_t> proven;
    hash_verdict verdict = hash_verdict::unknown;
    set_block_hash_result last;
    for (int i = 0; i < blocks; ++i)
    {
        sha256_hash const& h = block_hashes[std::size_t(i)];
        // A hash of all zeros cannot be matched against the tree, so the piece fails at once.
        if (h.is_all_zeros()) return hash_verdict::fail;
        last = m_hash_picker->set_block_hash(piece, i * piece_picker::default_block_size, h);
        // A failed block settles this piece for good, since later successes do not change the
        // verdict. The loop still goes on because the remaining hashes may prove other pieces.
        if (last.status == status::block_hash_failed) verdict = hash_verdict::fail;
        if (last.status != status::success) continue;
        // The verified range is relative to this piece and is cut to its own blocks. With 4 blocks
        // in a piece, a range of 8 from -4 covers all of the piece before and blocks 0 to 3 of
        // this one.
        int const first = last.first_verified_block;
        for (int b = std::max(first, 0); b < std::min(first + last.num_verified, blocks); ++b)
            verified[std::size_t(b)] = true;
        if (!m_picker) continue;
        // Blocks are relative to this piece: a range may start before it or end after it.
        int const last_piece = floor_quotient(first + last.num_verified - 1, blocks_per_piece);
        // In that example k runs from -1 to 0. Plain division would round an offset such as -3 to
        // piece 0 and miss the piece before, which is why the quotient is floored.
        for (int k = floor_quotient(first, blocks_per_piece); k <= last_piece; ++k)
        {
            piece_index_t const other = piece + piece_index_t::diff_type(k);
            // This piece is left out because the caller acts on the returned verdict; handling it
            // here too would count it twice.
            if (k == 0 || other < piece_index_t(0) || other >= piece_index_t(m_torrent_file->num_pieces())) continue;
            if (m_picker->is_piece_finished(other) && !m_picker->is_had(other)) proven.push_back(other);
        }
    }

    // The hashes were complete enough to test against a piece hash and did not match. The range
    // may span several pieces, and each of them fails along with this one.
    if (last.status == status::piece_hash_failed)
    {
        int const first = last.first_verified_block;
        // Steps a whole piece at a time, so each piece in the range is failed once.
        for (int b = first; b < first + last.num_verified; b += blocks_per_piece)
        {
            int const k = floor_quotient(b, blocks_per_piece);
            piece_index_t const other = piece + piece_index_t::diff_type(k);
            if (k == 0 || other < piece_index_t(0) || other >= piece_index_t(m_torrent_file->num_pieces())) continue;
            if (m_picker)
            {
                // The other piece may already count as had, and that is taken back before
                // piece_failed reopens it.
                m_picker->mark_not_had(other);
                update_gauge();
            }
            piece_failed(other);
        }
        return hash_verdict::fail;
    }
    // Left until after the loop because each piece marked as had can finish the torrent and
    // release the picker that the loop reads.
    have_proven_pieces(proven);
    // A pass needs every block proven. If some are not, the verdict stays unknown until
    // add_received_hashes brings the hashes that decide. The test for zero blocks is needed
    // because all_of is true for an empty range.
    if (verdict == hash_verdict::unknown && blocks > 0
        && std::all_of(verified.begin(), verified.end(), [](bool v) { return v; }))
        verdict = hash_verdict::pass;
    return verdict;
}

// Takes the result of a hash job, turns it into one verdict and acts on it. A pass goes to
// piece_passed and bad data to piece_failed; a disk error is reported without blaming peers, and a
// failure while writes are out is put aside.
void torrent::on_piece_verified(std::vector<sha256_hash> block_hashes, piece_index_t piece, sha1_hash const& piece_hash,
                                storage_error const& error, std::uint8_t generation)
{
    QUILLON_ASSERT_NETWORK_THREAD(m_ses);
    if (m_abort || m_deleted || !m_picker || generation != m_checking_generation) return;
    try
    {
        // Ends what started_hashing began. It comes before the verdict because check_once_written
        // starts no new check while the piece still counts as being hashed.
        m_picker->done_hashing(piece);

        hash_verdict verdict = hash_verdict::unknown;
        // The setting is read again here, so a piece also passes if checks were turned off while
        // its hash was being made.
        if (settings().get_bool(settings_pack::disable_hash_checks))
            verdict = hash_verdict::pass;
        else if (!error)
        {
            hash_verdict const v1 = v1_verdict(piece, piece_hash);
            hash_verdict const v2 =
                block_hashes.empty() ? hash_verdict::unknown : on_blocks_hashed(piece, block_hashes);
            verdict = piece_verdict(v1, v2);
        }
        else
            verdict = hash_verdict::fail;

        // A check that failed may have read blocks that never reached the file: their writes
        // failed, and reopened them, or are still out and may fail. Such a verdict blames neither
        // the peers nor the disk; the writes settle the piece. A hybrid's block hashes, made from
        // memory as the blocks arrived, may pass it while its SHA-1 read the file: no disagreement
        // of the hashes either.
        if ((verdict == hash_verdict::fail || verdict == hash_verdict::inconsistent) && check_awaits_writes(piece))
        {
            if (should_log())
                debug_log("*** PIECE_FINISHED [ p: %d | chk: %s | size: %d ]", static_cast<int>(piece),
                          "writes not done", hashed_piece_size(piece));
            return;
        }
        if (verdict == hash_verdict::inconsistent)
        {
            handle_inconsistent_hashes(piece);
            return;
        }
        // A read error gives a failed verdict without any hash having been compared. It is told
        // apart here so that the peers do not pay for it.
        bool const disk_error = verdict != hash_verdict::pass && bool(error);
        if (disk_error) handle_disk_error("piece_verified", error);
        if (should_log())
            debug_log("*** PIECE_FINISHED [ p: %d | chk: %s | size: %d ]", static_cast<int>(piece),
                      verdict_text(verdict, disk_error), hashed_piece_size(piece));

        // Pieces proven by the block hashes may have completed the torrent, and then nothing is
        // left to record.
        if (!m_picker && m_have_all) return;
        need_picker();
        state_updated();
        // Not finished: a block write failed meanwhile.
        if (m_picker->is_piece_finished(piece))
        {
            // The piece is neither passed nor failed: its data could not be read, so there is no
            // ground to download it again or to blame anyone.
            if (disk_error)
                update_gauge();
            else if (verdict == hash_verdict::pass)
            {
                piece_passed(piece);
                if (m_seed_mode) set_piece_verified(piece);
            }
            else if (verdict == hash_verdict::fail)
                piece_failed(piece);
            // An unknown verdict waits for the v2 hashes that can judge the piece.
        }
    }
    catch (...)
    {
        handle_exception();
    }
}

// Says whether a failed verdict must be dropped, and notes the piece for another check where one
// is needed. If a block was reopened no note is made, because writing that block again completes
// the piece and starts a check. If writes are still out, the piece is listed once and
// check_once_written picks it up.
bool torrent::check_awaits_writes(piece_index_t piece)
{
    if (!m_picker->is_piece_finished(piece)) return true;
    piece_picker::download_entry e;
    m_picker->piece_info(piece, e);
    if (e.writing == 0) return false;
    if (std::find(m_checks_after_writes.begin(), m_checks_after_writes.end(), piece) == m_checks_after_writes.end())
        m_checks_after_writes.push_back(piece);
    return true;
}

// Runs after each successful write and does nothing unless the piece waits for a new check. With 4
// blocks, 3 finished and 1 writing keeps it waiting; 4 finished starts the check.
void torrent::check_once_written(piece_index_t piece)
{
    auto const waiting = std::find(m_checks_after_writes.begin(), m_checks_after_writes.end(), piece);
    if (waiting == m_checks_after_writes.end()) return;
    piece_picker::download_entry e;
    if (m_picker) m_picker->piece_info(piece, e);
    if (m_picker && e.writing > 0) return;
    // Removed before verify_piece is called, which erases from the same vector and would leave the
    // iterator invalid.
    m_checks_after_writes.erase(waiting);
    // No check starts if a block was reopened, another hash job is running, the piece has passed,
    // or piece_failed has locked it until the disk is cleared.
    if (m_picker && e.finished >= m_picker->blocks_in_piece(piece) && !e.hashing && !e.passed && !e.locked)
        verify_piece(piece);
}

// Marks pieces as had that were proven by a neighbour's block hashes, without the trust points and
// pass counter of piece_passed. The picker is tested on each round because we_have may complete
// the torrent and release it.
void torrent::have_proven_pieces(std::vector<piece_index_t> const& proven)
{
    for (piece_index_t const piece : proven)
    {
        if (!m_picker || m_picker->is_had(piece)) continue;
        m_picker->mark_had(piece);
        update_gauge();
        we_have(piece, false);
    }
}

void torrent::piece_passed(piece_index_t piece)
{
    if (should_log()) debug_log("PIECE_PASSED (%d) (num_have: %d)", static_cast<int>(piece), num_have());
    set_need_save_resume(resume_progress_changed);
    m_ses.stats_counters().inc_stats_counter(counters::num_piece_passed, 1);
    if (settings().get_int(settings_pack::suggest_mode) == settings_pack::suggest_read_cache) add_suggest_piece(piece);

    need_picker();
    auto downloaders = m_picker->get_downloaders(piece);
    // Sorted and made unique so that a peer gains one trust point for the piece, however many of
    // its blocks it sent.
    std::sort(downloaders.begin(), downloaders.end());
    downloaders.erase(std::unique(downloaders.begin(), downloaders.end()), downloaders.end());
    for (torrent_peer* p : downloaders)
    {
        if (p == nullptr) continue;
        p->on_parole = false;
        p->add_trust_points(1);
        if (p->connection != nullptr) p->connection->received_valid_data(piece);
    }

    // The picker and the gauge are brought up to date before we_have, which announces the piece
    // and may move the torrent on to finished or seeding.
    m_picker->hash_passed(piece);
    update_gauge();
    we_have(piece, false);
    if (should_log()) debug_log("we_have(%d) (num_have: %d)", static_cast<int>(piece), num_have());
}

// Handles a piece whose data is wrong: withdraws an early announcement, finds the senders, lowers
// their trust, then clears and reopens the piece. An empty bad_blocks means that the bad blocks
// are not known and the whole piece is suspect. Otherwise just the listed blocks, and the peers
// that sent them, are affected.
void torrent::piece_failed(piece_index_t piece, std::vector<int> bad_blocks)
{
    m_ses.stats_counters().inc_stats_counter(counters::num_piece_failed, 1);

    auto const predicted = std::lower_bound(m_predictive_pieces.begin(), m_predictive_pieces.end(), piece);
    if (predicted != m_predictive_pieces.end() && *predicted == piece)
    {
        // Announced early: the announcement is withdrawn.
        auto const connections = m_connections;
        for (auto* c : connections)
        {
            c->reject_piece_requests(piece);
            c->write_dont_have(piece);
        }
        m_predictive_pieces.erase(predicted);
    }

    need_picker();
    auto const downloaders = m_picker->get_downloaders(piece);
    std::set<torrent_peer*> peers;
    if (!bad_blocks.empty())
    {
        for (int const b : bad_blocks)
            if (b >= 0 && std::size_t(b) < downloaders.size()) peers.insert(downloaders[std::size_t(b)]);
    }
    else
    {
        // Entries beyond the blocks to download are left out. A null among them would join the
        // set, and a peer that sent all the data would no longer count as the single sender.
        auto const count = std::min(downloaders.size(), std::size_t(m_picker->blocks_to_download(piece)));
        peers.insert(downloaders.begin(), downloaders.begin() + std::ptrdiff_t(count));
    }
    // Data from add_piece or resume data has no sender to blame.
    bool const no_peer = peers.size() == 1 && *peers.begin() == nullptr;

    // Skipped when the bad blocks are already known. The answers come in through
    // add_received_hashes, which calls this method again with the blocks that failed.
    if (m_info_hash.has_v2() && bad_blocks.empty() && !no_peer)
    {
        // The peers' block hashes tell which blocks were bad.
        need_hash_picker();
        if (m_hash_picker)
        {
            debug_log("Piece %d hash failure, requesting block hashes", static_cast<int>(piece));
            m_hash_picker->verify_block_hashes(piece);
        }
    }
    if (!no_peer)
    {
        // With known bad blocks just those are counted, so two of them at 16384 bytes make 32768;
        // otherwise the whole piece is.
        std::int64_t const failed = bad_blocks.empty()
                                        ? hashed_piece_size(piece)
                                        : std::int64_t(bad_blocks.size()) * piece_picker::default_block_size;
        m_total_failed_bytes = saturating_add<std::int64_t>(m_total_failed_bytes, failed);
        m_ses.stats_counters().inc_stats_counter(counters::recv_failed_bytes, failed);
        for (auto const& ext : m_extensions) ext->on_piece_failed(piece);
        // Blame is certain if one peer sent everything or if the bad blocks are known. With
        // several possible senders, each is merely suspected.
        ban_corrupt_peers(std::vector<torrent_peer*>(peers.begin(), peers.end()), piece,
                          peers.size() == 1 || !bad_blocks.empty());
    }

    if (m_storage)
    {
        // The lock holds from here until on_piece_sync reopens the piece, so that no new block is
        // written while the disk side still clears the old data.
        m_picker->lock_piece(piece);
        m_ses.disk_thread().async_clear_piece(
            m_storage.index(), piece, [self = shared_from_this(), blocks = std::move(bad_blocks)](piece_index_t p) {
                self->on_piece_sync(p, blocks);
            });
    }
    else
        on_piece_sync(piece, bad_blocks);
}

// Second half of piece_failed, run once the disk has let go of the piece or at once if there is no
// storage. The picker is tested again because the torrent may have dropped it in between.
void torrent::on_piece_sync(piece_index_t piece, std::vector<int> const& blocks)
{
    try
    {
        if (!m_picker) return;
        m_picker->restore_piece(piece, blocks);
        if (alerts().should_post<hash_failed_alert>()) alerts().emplace_alert<hash_failed_alert>(alert_origin(), piece);
        // Follows restore_piece so that requests still under way are marked on the reopened
        // blocks.
        for (peer_connection_interface* c : m_connections) c->mark_in_flight_blocks_downloading(piece, blocks);
    }
    catch (...)
    {
        handle_exception();
    }
}

// Lowers the trust of each suspected sender and bans those that have used it up. A peer known to
// be the single source can be banned on its first bad piece, unless its connection or web seed
// entry objects.
void torrent::ban_corrupt_peers(std::vector<torrent_peer*> const& peers, piece_index_t piece, bool single_peer)
{
    bool const parole = settings().get_bool(settings_pack::use_parole_mode);
    // A web seed whose connection has closed loses the file as its connection would have, and may
    // be banned only when nothing is left to ask it for.
    auto const closed_web_seed_may_be_banned = [&](torrent_peer const* p) {
        auto const seed = std::find_if(m_web_seeds.begin(), m_web_seeds.end(),
                                       [p](web_seed_t const& w) { return &w.peer_info == p; });
        // A peer that is no listed web seed, shared blame, or a torrent of one file leaves nothing
        // to drop. Otherwise the seed loses the file holding this piece and may be banned once it
        // has no file left.
        if (seed == m_web_seeds.end() || !single_peer || m_torrent_file->num_files() == 1) return true;
        std::optional<file_index_t> const file = file_holding_piece(m_torrent_file->files(), piece);
        if (file) drop_web_seed_file(*seed, *m_torrent_file, *file);
        return !web_seed_has_files(*seed, m_torrent_file->files());
    };
    for (torrent_peer* p : peers)
    {
        if (p == nullptr) continue;
        peer_connection_interface* const c = p->connection;
        // Asked before the trust changes, and for every peer, because the question has effects of
        // its own: it is what makes a closed web seed lose the file.
        bool const allow = c != nullptr  ? c->received_invalid_data(piece, single_peer)
                           : p->web_seed ? closed_web_seed_may_be_banned(p)
                                         : true;
        if (parole) p->on_parole = true;
        // A bad piece costs twice what a good one earns. If max_trust_points were 8, a peer
        // starting at 0 would be banned on its fourth shared failure, at -8.
        p->add_trust_points(-2);
        p->add_failed_piece();
        if (p->trust_points > -torrent_peer::max_trust_points && !(single_peer && allow)) continue;

        if (alerts().should_post<peer_ban_alert>())
            alerts().emplace_alert<peer_ban_alert>(alert_origin(), peer_alert::peer_endpoint(p->ip()),
                                                   c != nullptr ? c->pid() : sha1_hash());
        // Copied before ban_peer, after which p is not touched again.
        std::string const address = p->address_text();
        ban_peer(p);
        update_want_peers();
        m_ses.stats_counters().inc_stats_counter(counters::banned_for_hash_failure, 1);
        if (c == nullptr) continue;
        debug_log("*** BANNING PEER: \"%s\" Too many corrupt pieces", address.c_str());
        if (c->should_log(peer_log_alert::info))
            c->peer_log(peer_log_alert::info, peer_log_event::BANNING_PEER, "Too many corrupt pieces");
        c->disconnect(errors::make_error_code(errors::too_many_corrupt_pieces), operation_t::bittorrent,
                      disconnect_severity::peer_error);
    }
}

// Builds the hash picker on first use. It stays null without metadata, v2 hashes or merkle trees,
// so callers have to test m_hash_picker afterwards.
void torrent::need_hash_picker()
{
    if (m_hash_picker || !m_torrent_file->is_valid() || !m_info_hash.has_v2() || m_merkle_trees.empty()) return;
    m_hash_picker = std::make_unique<hash_picker>(m_torrent_file->layout(), m_merkle_trees);
}

hash_request torrent::pick_hashes(typed_bitfield<piece_index_t> const& have)
{
    need_hash_picker();
    if (!m_hash_picker) return {};
    return m_hash_picker->pick_hashes(have);
}

// Takes hashes from a peer and settles pieces that were waiting for them. The return value tells
// whether the hashes themselves were valid, not whether any piece passed.
bool torrent::add_received_hashes(hash_request const& request, std::span<sha256_hash const> hashes)
{
    need_hash_picker();
    if (!m_hash_picker) return true;
    add_hashes_result const result = m_hash_picker->add_hashes(request, hashes);
    bool const v1 = m_torrent_file->v1() && m_info_hash.has_v1();
    for (auto const& [piece, blocks] : result.hash_failed)
    {
        if (v1 && have_piece(piece))
        {
            // The piece passed its v1 hash: the two hashes of the torrent disagree.
            handle_inconsistent_hashes(piece);
            // The remaining results are dropped, since hashes that contradict each other can no
            // longer judge a piece.
            return result.valid;
        }
        if (m_picker && m_picker->piece_stats(piece).downloading) piece_failed(piece, blocks);
    }
    for (piece_index_t const piece : result.hash_passed)
    {
        // The mirror case: the v2 hashes accept a piece that the torrent does not have although v1
        // hashes apply to it as well.
        if (v1 && !m_v2_only && !have_piece(piece))
        {
            handle_inconsistent_hashes(piece);
            return result.valid;
        }
        // A piece that is incomplete or has passed already is skipped, which keeps piece_passed
        // from counting and announcing it twice.
        if (!m_picker || !m_picker->piece_stats(piece).downloading || !m_picker->is_piece_finished(piece)
            || m_picker->is_had_or_passed(piece))
            continue;
        piece_passed(piece);
    }
    return result.valid;
}

void torrent::hashes_rejected(hash_request const& request)
{
    if (!m_hash_picker) return;
    // The rejection is recorded before the connections are asked, so that their next pick takes it
    // into account.
    m_hash_picker->hashes_rejected(request);
    // Asking may close a connection: walk a copy.
    auto const connections = m_connections;
    for (auto* c : connections)
        if (!c->is_disconnecting()) c->maybe_send_hash_request();
}

// There is one merkle tree for each file, indexed by file number. An unknown file gives an empty
// answer.
std::vector<sha256_hash> torrent::hash_for_piece_request(hash_request const& request) const
{
    int const file = static_cast<int>(request.file);
    if (!m_torrent_file->is_valid() || file < 0 || std::size_t(file) >= m_merkle_trees.size()) return {};
    return m_merkle_trees[std::size_t(file)].collect_hashes(request.base, request.index, request.count,
                                                            request.proof_layers);
}

bool torrent::is_predictive_piece(piece_index_t piece) const noexcept
{
    // Relies on m_predictive_pieces being sorted and free of duplicates; predicted_have_piece
    // inserts at the lower bound after testing for the piece.
    return std::binary_search(m_predictive_pieces.begin(), m_predictive_pieces.end(), piece);
}

void torrent::predicted_have_piece(piece_index_t piece, int milliseconds)
{
    if (is_predictive_piece(piece)) return;
    // Announcing may close a connection that gains nothing more: walk a copy.
    auto const connections = m_connections;
    for (auto* c : connections)
    {
        if (c->is_disconnecting()) continue;
        if (c->should_log(peer_log_alert::outgoing))
            c->peer_log(peer_log_alert::outgoing, peer_log_event::PREDICTIVE_HAVE, "piece: %d expected in %d ms",
                        static_cast<int>(piece), milliseconds);
        c->announce_piece(piece);
    }
    // The position is looked up after the loop, so it is right even if the calls above changed the
    // list.
    m_predictive_pieces.insert(std::lower_bound(m_predictive_pieces.begin(), m_predictive_pieces.end(), piece), piece);
}

// Spreads the news that a piece is had: to peers, extensions, alerts and file progress, and to the
// torrent's own state. It must run once for each piece gained, since it raises the counter without
// testing for repeats.
void torrent::we_have(piece_index_t piece, bool from_resume_data)
{
    m_ses.stats_counters().inc_stats_counter(counters::num_have_pieces, 1);

    auto const predicted = std::lower_bound(m_predictive_pieces.begin(), m_predictive_pieces.end(), piece);
    bool const announced = predicted != m_predictive_pieces.end() && *predicted == piece;
    if (announced) m_predictive_pieces.erase(predicted);

    // Telling a connection may close it: walk a copy.
    auto const connections = m_connections;
    for (auto* c : connections)
    {
        c->received_piece(piece);
        if (c->is_disconnecting()) continue;
        // Peers told early are not told again; their send buffer is filled instead, now that the
        // piece can be sent.
        if (announced)
            c->fill_send_buffer();
        else
            c->announce_piece(piece);
    }
    for (auto const& ext : m_extensions) ext->on_piece_pass(piece);
    // A second loop, so that interest is worked out after every connection has heard of the piece.
    // It concerns peers that have this piece, as they may have nothing else to offer.
    for (auto* c : connections)
        if (!c->is_disconnecting() && c->is_interesting() && c->has_piece(piece)) c->update_interest();

    // Pieces read from resume data are already saved there, so they give no reason to save again.
    if (!from_resume_data)
    {
        set_need_save_resume(resume_progress_changed);
        state_updated();
        update_want_tick();
    }

    if (alerts().should_post<piece_finished_alert>())
        alerts().emplace_alert<piece_finished_alert>(alert_origin(), piece);
    m_file_progress.update(m_torrent_file->files(), piece, [this](file_index_t f) {
        if (alerts().should_post<file_completed_alert>())
            alerts().emplace_alert<file_completed_alert>(alert_origin(), f);
    });
    remove_time_critical_piece(piece, true);

    switch (m_state)
    {
    case torrent_status::downloading_metadata:
    case torrent_status::downloading:
        // Finished means that all wanted pieces are there, which can be fewer than all pieces; the
        // case below covers the step from there to a seed.
        if (is_finished()) become_finished();
        break;
    case torrent_status::finished:
        // Pieces of files set to 0 while they were on their way may complete the torrent.
        if (is_seed()) become_seed();
        break;
    case torrent_status::seeding: break;
    // In other states, such as checking, a piece gained is no download, so the time of the last
    // download stays as it is.
    default: update_want_tick(); return;
    }
    m_last_download = steady_clock_now();
    if (m_share_mode) rebalance_share_mode();
    update_want_tick();
}

// m_num_verified equals the number of bits set in m_verified, which is why a piece already marked
// returns before the count goes up. The bitfield is sized on first use: marking piece 5 of 100
// grows an empty one to 100 bits.
void torrent::set_piece_verified(piece_index_t piece)
{
    int const i = static_cast<int>(piece);
    if (m_verified.size() <= i) m_verified.resize(m_torrent_file->num_pieces(), false);
    if (m_verified.get_bit(i)) return;
    ++m_num_verified;
    m_verified.set_bit(i);
    set_need_save_resume(resume_progress_changed);
}

} // namespace quillon::aux
