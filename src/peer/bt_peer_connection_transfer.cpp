// Blocks moving over a BitTorrent connection: the peer's requests admitted, read and served; our
// requests queued, sent, cancelled and rejected; blocks received and written.
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/disk_read_flags.hpp"
#include "quillon/aux/peer_log_directions.hpp"
#include "quillon/aux/request_admission.hpp"
#include "quillon/aux/request_timing.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/extensions.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/progress_alerts.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/storage_alerts.hpp"

namespace quillon::aux {

namespace {

// The torrent as the block picker asks it.
class picking_torrent
{
public:
    explicit picking_torrent(torrent& t) : m_torrent(t) {}

    bool is_seed() const { return m_torrent.is_seed(); }
    bool upload_mode() const { return m_torrent.is_upload_mode(); }
    bool graceful_pause() const { return m_torrent.is_graceful_paused(); }
    int piece_length() const { return m_torrent.valid_metadata() ? m_torrent.torrent_file().piece_length() : 0; }
    bool are_files_checked() const { return m_torrent.are_files_checked(); }
    int num_time_critical_pieces() const { return m_torrent.num_time_critical_pieces(); }
    int num_peers() const { return m_torrent.num_peers(); }
    piece_picker& picker()
    {
        // Called first so that picker() has a picker to return, also on a torrent that had none
        // yet.
        m_torrent.need_picker();
        return m_torrent.picker();
    }
    settings_interface const& settings() const { return m_torrent.settings(); }
    aux::counters& counters() { return m_torrent.session().stats_counters(); }
    bool should_post_picker_log() const { return m_torrent.alerts().should_post<picker_log_alert>(); }
    void post_picker_log(bt_peer_connection const& c, picker_flags_t flags, std::vector<piece_block> const& blocks)
    {
        m_torrent.alerts().emplace_alert<picker_log_alert>(m_torrent.alert_origin(), c.alert_endpoint(), c.pid(), flags,
                                                           blocks);
    }

private:
    torrent& m_torrent;
};

// Why a block already written or on its way to the disk arrived once more.
torrent::waste_reason redundant_block_reason(requested_block const& b)
{
    // The order sets which reason wins when several flags are on: a busy block that timed out is
    // counted as timed out.
    if (b.timed_out) return torrent::waste_reason::piece_timed_out;
    if (b.not_wanted) return torrent::waste_reason::piece_cancelled;
    if (b.busy) return torrent::waste_reason::piece_end_game;
    return torrent::waste_reason::piece_unknown;
}

// Runs the block chooser for `c` up to `target` requests, counting `counter` when it ran.
void pick_up_to(torrent& t, bt_peer_connection& c, int target, counters& stats, int counter)
{
    picking_torrent view(t);
    if (request_a_block(view, c, target)) stats.inc_stats_counter(counter, 1);
}

} // namespace

// Only reports the block. start_receive_piece() calls it when the block starts to arrive,
// incoming_piece() when a complete one has no queue entry; the byte and queue accounts are theirs
// to settle.
void bt_peer_connection::post_unwanted_block(torrent& t, piece_block const& block)
{
    if (t.alerts().should_post<unwanted_block_alert>())
        t.alerts().emplace_alert<unwanted_block_alert>(t.alert_origin(), alert_endpoint(), m_peer_id, block.block_index,
                                                       block.piece_index);
    peer_log(info, peer_log_event::INVALID_REQUEST, "The block we just got was not in the request queue");
}

void bt_peer_connection::pick_blocks(int counter)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (t) pick_up_to(*t, *this, request_target(*this), m_counters, counter);
}

// The last block of a piece is cut to what is left. With 16384-byte blocks and a hashed piece size
// of 40000, block 2 starts at 32768 and gets 7232 bytes. Before the metadata is valid the full
// block size stands.
peer_request bt_peer_connection::block_request(piece_block const& block) const
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    int const bs = block_size();
    peer_request r{block.piece_index, block.block_index * bs, bs};
    if (t && t->valid_metadata()) r.length = std::min(bs, t->hashed_piece_size(block.piece_index) - r.start);
    return r;
}

// Accepts a request only if it is exactly what block_request() would produce. The piece range is
// checked first because hashed_piece_size() is asked for that piece. In a 40000-byte piece with
// 16384-byte blocks, start 32768 passes with length 7232 and fails with 16384.
bool bt_peer_connection::is_block_of_torrent(peer_request const& r) const
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || !t->valid_metadata()) return false;
    int const n = t->torrent_file().num_pieces();
    if (r.piece < piece_index_t(0) || r.piece >= piece_index_t(n) || r.start < 0) return false;
    if (r.start >= t->hashed_piece_size(r.piece)) return false;
    int const bs = block_size();
    return r.start % bs == 0 && r == block_request({r.piece, r.start / bs});
}

// The peer's requests.

void bt_peer_connection::incoming_request(peer_request const& r)
{
    // A request has to get past super seeding, plugins, metadata, queue length, its range and the
    // choke state, in this order, before it enters m_requests. Nothing is read until then;
    // fill_send_buffer() at the end issues the reads.
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return;
    m_counters.inc_stats_counter(counters::piece_requests, 1);
    peer_log(incoming_message, peer_log_event::REQUEST, "piece: %d s: %x l: %x", static_cast<int>(r.piece), r.start,
             r.length);
    if (refuse_unoffered_request(*t, r)) return;

    // A peer with no pieces may leave out its BITFIELD, so a request arriving first settles that
    // it has none.
    if (!m_bitfield_received) incoming_have_none();
    if (m_disconnecting) return;
    // A plugin that takes the request has served or refused it itself.
    if (plugin_took([&r](peer_plugin& p) { return p.on_request(r); }) || m_disconnecting) return;

    if (!t->valid_metadata())
    {
        m_counters.inc_stats_counter(counters::invalid_piece_requests, 1);
        peer_log(info, peer_log_event::INVALID_REQUEST, "we don't have metadata yet");
        write_reject_request(r);
        return;
    }
    int const max_queued = m_settings.get_int(settings_pack::max_allowed_in_request_queue);
    if (request_queue_full(int(m_requests.size()), max_queued))
    {
        m_counters.inc_stats_counter(counters::max_piece_requests, 1);
        peer_log(info, peer_log_event::INVALID_REQUEST, "incoming request queue full %d", int(m_requests.size()));
        write_reject_request(r);
        return;
    }
    // fast_index also addresses m_accept_fast_piece_cnt, which runs parallel to m_accept_fast. It
    // is one past the end when the piece is not found, so it may be used only when in_fast_set is
    // true.
    auto const fast = std::find(m_accept_fast.begin(), m_accept_fast.end(), r.piece);
    std::size_t const fast_index = std::size_t(fast - m_accept_fast.begin());
    bool const in_fast_set = fast != m_accept_fast.end();

    int const n = t->torrent_file().num_pieces();
    bool const index_valid = r.piece >= piece_index_t(0) && r.piece < piece_index_t(n);
    // The piece as the files lay it out: a v2 piece's tail pad is served as the zeros it reads as.
    int const piece_size = index_valid ? t->torrent_file().piece_size(r.piece) : -1;
    // A piece that passed its check counts as had while its last blocks are still being written.
    bool const have = index_valid && we_have(*t, r.piece);
    if (!m_peer_interested)
    {
        // The request counts as interest, and is reported as the peer's mistake.
        if (should_log(info))
        {
            peer_log(info, peer_log_event::INVALID_REQUEST, "peer is not interested  t: %d n: %d block_limit: %d",
                     piece_size, n, block_size());
            peer_log(info, peer_log_event::INTERESTED, "artificial incoming INTERESTED message");
        }
        // Posted before the simulated INTERESTED, so the alert shows the state in which the
        // request came.
        post_invalid_request(*t, r, have, false, false);
        incoming_interested();
        if (m_disconnecting) return;
    }

    // A piece announced before it completed is served once it does.
    bool const servable = index_valid && (have || t->is_predictive_piece(r.piece) || t->in_seed_mode());
    // In seed mode a piece with a valid index is servable here, though it may not be verified yet;
    // unless hash checks are off, fill_send_buffer() holds such a request back until the hash is
    // done.
    if (!is_valid_request(r, n, piece_size, block_size(), servable))
    {
        m_counters.inc_stats_counter(counters::invalid_piece_requests, 1);
        if (should_log(info))
            peer_log(info, peer_log_event::INVALID_REQUEST, "i: %d t: %d n: %d h: %d block_limit: %d",
                     m_peer_interested ? 1 : 0, piece_size, n, have ? 1 : 0, block_size());
        write_reject_request(r);
        // The count stops at 65535, so it cannot wrap to 0 and let the peer start afresh.
        if (m_num_invalid_requests < 65535) ++m_num_invalid_requests;
        post_invalid_request(*t, r, have, m_peer_interested, false);
        // An interested peer is only refused. One still not interested had its simulated INTERESTED
        // taken by a plugin: it is choked again every tenth time, and past 300 closed.
        if (m_peer_interested) return;
        switch (judge_invalid_request(m_num_invalid_requests, m_choked, m_peer_choked))
        {
        case invalid_request_verdict::none: return;
        case invalid_request_verdict::close:
            if (close_for_too_many_requests()) return;
            break;
        case invalid_request_verdict::choke: break;
        }
        peer_log_event(outgoing_message, peer_log_event::CHOKE);
        write_choke();
        return;
    }

    if (m_choked)
    {
        // Rounded up: a piece of 40000 bytes in blocks of 16384 gives 3. It is passed on beside
        // the number of requests already accepted for the fast piece.
        int const blocks_per_piece = (t->torrent_file().piece_length() + block_size() - 1) / block_size();
        time_duration const since_choke = m_last_choke == never
                                              ? time_duration::max()
                                              : std::chrono::milliseconds(now_ms() - std::int64_t(m_last_choke));
        // -1 tells the judge that the piece is outside the allowed fast set, as distinct from 0, a
        // fast piece not asked for yet.
        choked_request_verdict const verdict = judge_choked_request(
            in_fast_set ? int(m_accept_fast_piece_cnt[fast_index]) : -1, blocks_per_piece, since_choke);
        switch (verdict)
        {
        case choked_request_verdict::reject:
        case choked_request_verdict::reject_and_close:
            peer_log(info, peer_log_event::REJECT, "peer choked and piece not in allowed fast set");
            m_counters.inc_stats_counter(counters::choked_piece_requests, 1);
            write_reject_request(r);
            if (verdict == choked_request_verdict::reject_and_close) close_for_too_many_requests();
            return;
        case choked_request_verdict::close:
            if (close_for_too_many_requests()) return;
            break;
        case choked_request_verdict::accept: break;
        }
    }
    // Counted only now, so refused requests do not use up the piece's allowance.
    if (in_fast_set) ++m_accept_fast_piece_cnt[fast_index];

    // The counter holds connections with requests waiting, so it moves only when the queue stops
    // being empty, and the test must come before push_back(). The matching decrements are in
    // drop_upload_request() and in the file-deletion branch of fill_send_buffer().
    if (m_requests.empty()) m_counters.inc_stats_counter(counters::num_peers_up_requests, 1);
    m_requests.push_back(r);
    if (t->alerts().should_post<incoming_request_alert>())
        t->alerts().emplace_alert<incoming_request_alert>(r, t->alert_origin(), alert_endpoint(), m_peer_id);
    m_last_incoming_request = now_ms();
    fill_send_buffer();
}

// Returns true only when the connection was closed. On false a plugin has vetoed it, and the
// caller has to carry on with a live connection.
bool bt_peer_connection::close_for_too_many_requests()
{
    error_code const too_many = errors::make_error_code(errors::too_many_requests_when_choked);
    if (!can_disconnect(too_many)) return false;
    disconnect(too_many, operation_t::bittorrent, disconnect_severity::peer_error);
    return true;
}

void bt_peer_connection::post_invalid_request(torrent const& t, peer_request const& r, bool have, bool interested,
                                              bool withheld)
{
    if (t.alerts().should_post<invalid_request_alert>())
        t.alerts().emplace_alert<invalid_request_alert>(t.alert_origin(), alert_endpoint(), m_peer_id, r, have,
                                                        interested, withheld);
}

// Walks the queue by index. A request that has to wait is passed over by ++i; one that is read or
// refused is erased at i, so the next one moves into its place and i stays. The walk is repeated
// for newly queued requests and from the tick, so a request left behind is met again.
void bt_peer_connection::fill_send_buffer()
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || t->is_aborted() || m_requests.empty() || !t->has_storage()) return;

    int const factor = m_settings.get_int(settings_pack::send_buffer_watermark_factor);
    int const low = m_settings.get_int(settings_pack::send_buffer_low_watermark);
    int const high = m_settings.get_int(settings_pack::send_buffer_watermark);
    int const watermark = send_buffer_watermark(m_uploaded_last_second, factor, low, high);
    if (should_log(outgoing))
        peer_log(outgoing, peer_log_event::SEND_BUFFER_WATERMARK,
                 "current watermark: %d max: %d min: %d factor: %d uploaded: %d B/s", watermark, high, low, factor,
                 m_uploaded_last_second);
    if (t->files_being_deleted())
    {
        peer_log_event(info, peer_log_event::TORRENT_ABORTED);
        // Taken out first: a plugin told of a reject cannot reach the queue being emptied.
        std::vector<peer_request> const rejected = std::exchange(m_requests, {});
        m_seed_mode_waiting = {};
        // The queue was not empty on entry, so this connection was counted; drop_upload_request(),
        // which usually does this, is bypassed here.
        m_counters.inc_stats_counter(counters::num_peers_up_requests, -1);
        for (peer_request const& r : rejected) write_reject_request(r);
        return;
    }
    // Read once per walk, not once per request: in seed mode the walk passes every request still
    // waiting for its piece's hash, and it runs on every request that arrives.
    bool const hash_checks = !m_settings.get_bool(settings_pack::disable_hash_checks);
    bool const verifying = hash_checks && t->in_seed_mode();
    // A piece's requests lie together, and a piece held once stays held for the rest of the walk.
    piece_index_t held(-1);
    std::size_t i = 0;
    // If both figures are unchanged since the last walk, the first count requests still wait for
    // the same reason, and new ones were appended behind them. With 40 waiting and one new request
    // the walk starts at index 40. The min() keeps the index inside a shorter queue.
    if (verifying && m_seed_mode_waiting.verified == t->num_verified()
        && m_seed_mode_waiting.hashes_in_flight == m_outstanding_piece_verification)
        i = std::min(m_seed_mode_waiting.count, m_requests.size());
    bool read_issued = false;
    // Bytes still being read count as if they were in the send buffer. The test comes before each
    // read, so the last block may overshoot: with a watermark of 20000 and 16384 bytes under way,
    // one more block is read and the sum is 32768.
    while (i < m_requests.size() && m_reading_bytes + m_send_buffer.size() < watermark)
    {
        peer_request const r = m_requests[i];
        if (r.piece == held)
        {
            ++i;
            continue;
        }
        if (hash_checks && t->seed_mode_needs_hash(r.piece))
        {
            // The hash is started once per walk for the piece; held makes its requests that follow
            // wait without asking again.
            start_seed_mode_hash(*t, r.piece);
            held = r.piece;
            ++i;
            continue;
        }
        if (we_have(*t, r.piece) || t->in_seed_mode())
        {
            peer_log(info, peer_log_event::FILE_ASYNC_READ, "piece: %d s: %x l: %x", static_cast<int>(r.piece), r.start,
                     r.length);
            // Reserved before the read is issued and taken back in on_disk_read_complete() with
            // the same length; the two must match, or the watermark test above drifts.
            m_reading_bytes += r.length;
            read_issued = true;
            time_point const issued = clock_type::now();
            // Held shared, as the hash and write handlers do: a read completing after the connection
            // closed still settles its bytes and the suggestions.
            m_disk_thread.async_read(
                t->storage(), r,
                [self = self_bt(), r, issued](disk_buffer_holder buffer, storage_error const& error) {
                    self->on_disk_read_complete(std::move(buffer), error, r, issued);
                },
                disk_read_flags(m_settings));
        }
        else if (t->is_predictive_piece(r.piece))
        {
            // Served once the piece completes.
            held = r.piece;
            ++i;
            continue;
        }
        else
        {
            peer_log(info, peer_log_event::PIECE_FAILED, "piece: %d s: %x l: %x piece failed hash check",
                     static_cast<int>(r.piece), r.start, r.length);
            write_reject_request(r);
        }
        m_last_sent_payload = now_ms();
        // The request leaves the queue as soon as its read is issued, so a CANCEL that comes later
        // no longer finds it. The call also resets the waiting count, which is written anew after
        // the loop.
        drop_upload_request(m_requests.begin() + std::ptrdiff_t(i));
    }
    // Every request before i waits: those served or refused left the queue.
    m_seed_mode_waiting =
        verifying ? seed_mode_waiting{i, t->num_verified(), m_outstanding_piece_verification} : seed_mode_waiting{};
    // What we upload pays for what share mode downloads.
    if (read_issued && (t->flags() & torrent_flags::share_mode)) t->rebalance_share_mode();
}

void bt_peer_connection::on_disk_read_complete(disk_buffer_holder buffer, storage_error const& error,
                                               peer_request const& r, time_point issued)
{
    run_disk_completion([&] {
        auto const rtt_us = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - issued).count();
        if (should_log(info))
            peer_log(info, peer_log_event::FILE_ASYNC_READ_COMPLETE, "piece: %d s: %x l: %x b: %p e: %s rtt: %d us",
                     static_cast<int>(r.piece), r.start, r.length, static_cast<void const*>(buffer.data()),
                     error.ec.message().c_str(), static_cast<int>(rtt_us));
        // Settled ahead of the early returns, so a failed read or a connection already closing
        // gives its bytes back too.
        m_reading_bytes -= r.length;
        std::shared_ptr<torrent> const t = m_torrent.lock();
        if (!error)
        {
            // The count is of failures in a row: a successful read starts it again at 0, and the
            // 101st failure without one in between closes the connection.
            m_disk_read_failures = 0;
            bool const suggest = m_settings.get_int(settings_pack::suggest_mode) == settings_pack::suggest_read_cache;
            if (t && suggest) t->add_suggest_piece(r.piece);
            if (m_disconnecting) return;
            if (!t)
            {
                disconnect(error_code(), operation_t::file_read, disconnect_severity::normal);
                return;
            }
            peer_log(outgoing_message, peer_log_event::PIECE, "piece: %d s: %x l: %x", static_cast<int>(r.piece),
                     r.start, r.length);
            m_counters.blend_counter(counters::request_latency, rtt_us, 5);
            // The block about to be sent weighs once more in the average that picks suggestions.
            if (suggest) t->add_suggest_piece(r.piece);
            write_piece(r, std::move(buffer));
            return;
        }
        if (!t)
        {
            disconnect(error.ec, operation_t::file_read, disconnect_severity::normal);
            return;
        }
        // DONT_HAVE goes first, so that the peer knows the piece is gone when the reject frees it
        // to ask again.
        write_dont_have(r.piece);
        write_reject_request(r);
        if (t->alerts().should_post<file_error_alert>())
            t->alerts().emplace_alert<file_error_alert>(error.ec, t->resolve_filename(error.file()), error.operation,
                                                        t->alert_origin());
        if (++m_disk_read_failures > 100) disconnect(error.ec, operation_t::file_read, disconnect_severity::normal);
    });
}

// Each match is taken out before its reject is written, and the copy r outlives the entry.
// drop_upload_request() returns the position of the next request, which is why i advances by
// itself only for other pieces.
void bt_peer_connection::reject_piece_requests(piece_index_t piece)
{
    for (auto i = m_requests.begin(); i != m_requests.end();)
    {
        if (i->piece != piece)
        {
            ++i;
            continue;
        }
        peer_request const r = *i;
        i = drop_upload_request(i);
        write_reject_request(r);
    }
}

// Takes one request out and keeps the two accounts that depend on the queue. The waiting count no
// longer fits once an entry is gone, so the next walk starts at 0; the counter drops when the last
// request leaves. i must point at an entry, and the caller's iterators from there on become
// invalid.
std::vector<peer_request>::iterator bt_peer_connection::drop_upload_request(std::vector<peer_request>::iterator i)
{
    m_seed_mode_waiting.count = 0;
    i = m_requests.erase(i);
    if (m_requests.empty()) m_counters.inc_stats_counter(counters::num_peers_up_requests, -1);
    return i;
}

void bt_peer_connection::incoming_cancel(peer_request const& r)
{
    peer_log(incoming_message, peer_log_event::CANCEL, "piece: %d s: %x l: %x", static_cast<int>(r.piece), r.start,
             r.length);
    if (plugin_took([&r](peer_plugin& p) { return p.on_cancel(r); }) || m_disconnecting) return;
    auto const i = std::find(m_requests.begin(), m_requests.end(), r);
    // A block whose read was issued has left the queue; its CANCEL comes too late and the block is
    // sent anyway.
    if (i == m_requests.end())
    {
        peer_log(info, peer_log_event::INVALID_CANCEL, "got cancel not in the queue");
        return;
    }
    m_counters.inc_stats_counter(counters::cancelled_piece_requests, 1);
    drop_upload_request(i);
    // The Fast extension wants each request answered by a block or a reject, and a cancelled one
    // is no exception.
    write_reject_request(r);
}

// Our requests.

void bt_peer_connection::incoming_reject_request(peer_request const& r)
{
    peer_log(incoming_message, peer_log_event::REJECT, "piece: %d s: %x l: %x", static_cast<int>(r.piece), r.start,
             r.length);
    if (plugin_took([&r](peer_plugin& p) { return p.on_reject(r); }) || m_disconnecting) return;
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return;
    int const bs = block_size();
    if (!is_block_of_torrent(r))
    {
        peer_log(info, peer_log_event::REJECT, "invalid reject message (%d, %d, %d)", static_cast<int>(r.piece),
                 r.start, r.length);
        return;
    }
    piece_block const block{r.piece, r.start / bs};
    auto const i = std::find(m_download_queue.begin(), m_download_queue.end(), block);
    if (i == m_download_queue.end())
    {
        peer_log(info, peer_log_event::REJECT, "piece not in request queue (%d, %d, %d)", static_cast<int>(r.piece),
                 r.start, r.length);
    }
    else
    {
        requested_block const entry = *i;
        m_download_queue.erase(i);
        // Part of the block may have arrived and been subtracted already, so the sum is kept from
        // going below 0.
        m_outstanding_bytes = std::max(0, m_outstanding_bytes - r.length);
        if (m_download_queue.empty()) m_counters.inc_stats_counter(counters::num_peers_down_requests, -1);
        // A timed-out entry was given back to the picker by time_out_last_request(), and another
        // peer may hold the block now, so it is not handed back a second time.
        bool const live = !entry.timed_out && !entry.not_wanted;
        // A peer on parole keeps its blocks: given to others, a bad one could not be told apart.
        if (on_parole())
        {
            // A fresh entry keeps the busy mark and drops the rest, and goes to the front so that
            // the block is asked for again next.
            requested_block again(block);
            again.busy = entry.busy;
            if (live) m_request_queue.insert(m_request_queue.begin(), again);
        }
        else if (live && !t->is_seed() && t->has_picker())
            t->picker().abort_download(block, m_peer_info);
    }
    // The piece loses the standing that may have led to the request: allowed fast while the peer
    // chokes us, a suggestion otherwise. If it stayed listed, the pick below could choose it again
    // at once.
    auto& list = m_peer_choked ? m_allowed_fast : m_suggested_pieces;
    list.erase(std::remove(list.begin(), list.end(), r.piece), list.end());
    check_graceful_pause();
    if (m_disconnecting) return;
    if (m_request_queue.empty() && m_download_queue.size() < 2) pick_blocks(counters::reject_piece_picks);
    send_block_requests();
}

void bt_peer_connection::clear_request_queue()
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    // A peer on parole keeps the blocks picked for it.
    if (t && t->has_picker() && on_parole()) return;
    give_back_request_queue(t.get());
}

// t may be null, and the torrent may have no picker; the entries are then simply dropped. These
// blocks were not sent, so no CANCEL is needed. The time-critical count describes the front of
// this queue and has to be zeroed with it.
void bt_peer_connection::give_back_request_queue(torrent* t)
{
    if (t != nullptr && t->has_picker())
        for (auto i = m_request_queue.rbegin(); i != m_request_queue.rend(); ++i)
            t->picker().abort_download(i->block, m_peer_info);
    m_request_queue.clear();
    m_queued_time_critical = 0;
}

void bt_peer_connection::cancel_all_requests()
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return;
    peer_log_event(info, peer_log_event::CANCEL_ALL_REQUESTS);
    give_back_request_queue(t.get());
    // A copy, so that the loop stays valid if writing a CANCEL changes the queue. The entries
    // themselves stay queued until the peer answers with the block or a reject.
    std::vector<requested_block> const outstanding = m_download_queue;
    for (requested_block const& b : outstanding)
    {
        // The bytes of this block are already coming in, so a CANCEL would be too late.
        if (b.block == m_receiving_block) continue;
        peer_request const r = block_request(b.block);
        peer_log(outgoing_message, peer_log_event::CANCEL, "piece: %d s: %d l: %d b: %d", static_cast<int>(r.piece),
                 r.start, r.length, b.block.block_index);
        write_cancel(r);
        if (m_disconnecting) return;
    }
}

// Claims again in the picker what this connection still expects. An empty list of blocks means the
// whole piece. For piece 7 and blocks 0 and 2, queued entries 7/0 and 7/1 lead to a claim on 7/0
// only. Timed-out and unwanted entries are left out.
void bt_peer_connection::mark_in_flight_blocks_downloading(piece_index_t piece, std::span<int const> blocks)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || !t->has_picker()) return;
    piece_picker& picker = t->picker();
    picker_options_t const options = picker_options();
    auto const in_flight = [&](requested_block const& b) {
        if (b.block.piece_index != piece || b.timed_out || b.not_wanted) return false;
        return blocks.empty() || std::find(blocks.begin(), blocks.end(), b.block.block_index) != blocks.end();
    };
    for (auto const* queue : {&m_download_queue, &m_request_queue})
        for (requested_block const& b : *queue)
            if (in_flight(b)) picker.mark_as_downloading(b.block, m_peer_info, options);
}

// On false the block was not queued. On true it is claimed for this peer in the picker and stands
// in m_request_queue; it is not sent until send_block_requests() has run.
bool bt_peer_connection::add_request(piece_block const& block, request_flags_t flags)
{
    bool const busy = bool(flags & request_flags::busy);
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || !t->has_picker()) return false;
    int const piece = static_cast<int>(block.piece_index);
    if (t->is_upload_mode() || t->is_graceful_paused())
    {
        peer_log(info, peer_log_event::PIECE_PICKER, "not_picking: %d,%d upload_mode", piece, block.block_index);
        return false;
    }
    if (m_disconnecting)
    {
        peer_log(info, peer_log_event::PIECE_PICKER, "not_picking: %d,%d disconnecting", piece, block.block_index);
        return false;
    }
    auto const is_busy = [](requested_block const& b) { return bool(b.busy); };
    if (busy && !(flags & request_flags::time_critical))
    {
        // One busy block at a time, unless it cannot wait.
        if (std::any_of(m_download_queue.begin(), m_download_queue.end(), is_busy))
        {
            peer_log(info, peer_log_event::PIECE_PICKER, "not_picking: %d,%d already in download queue & busy", piece,
                     block.block_index);
            return false;
        }
        if (std::any_of(m_request_queue.begin(), m_request_queue.end(), is_busy))
        {
            peer_log(info, peer_log_event::PIECE_PICKER, "not_picking: %d,%d already in request queue & busy", piece,
                     block.block_index);
            return false;
        }
    }
    // This is the first step that changes the picker, so it comes after the other tests, which can
    // then return with nothing to undo.
    if (!t->picker().mark_as_downloading(block, m_peer_info, picker_options()))
    {
        peer_log(info, peer_log_event::PIECE_PICKER, "not_picking: %d,%d failed to mark_as_downloading", piece,
                 block.block_index);
        return false;
    }
    if (t->alerts().should_post<block_downloading_alert>())
        t->alerts().emplace_alert<block_downloading_alert>(t->alert_origin(), alert_endpoint(), m_peer_id,
                                                           block.block_index, block.piece_index);
    requested_block entry(block);
    entry.busy = busy ? 1 : 0;
    if (flags & request_flags::time_critical)
    {
        // Time-critical blocks form a prefix, in the order they were added. With A and B critical
        // ahead of C, a critical D gives A B D C and the prefix grows from 2 to 3.
        m_request_queue.insert(m_request_queue.begin() + m_queued_time_critical, entry);
        grow_time_critical_prefix();
    }
    else
        m_request_queue.push_back(entry);
    return true;
}

// Stops at the largest 16-bit value; wrapping to 0 would make the whole prefix count as ordinary.
void bt_peer_connection::grow_time_critical_prefix()
{
    if (m_queued_time_critical < std::numeric_limits<std::uint16_t>::max()) ++m_queued_time_critical;
}

// The search starts behind the prefix, so a block that is time-critical already gives false. For
// the queue A B C D E with a prefix of 2, rotating E gives A B E C D and a prefix of 3; the order
// of the others is kept.
bool bt_peer_connection::make_time_critical(piece_block const& block)
{
    auto const prefix_end = m_request_queue.begin() + m_queued_time_critical;
    auto const queued = std::find(prefix_end, m_request_queue.end(), block);
    if (queued == m_request_queue.end()) return false;
    std::rotate(prefix_end, queued, queued + 1);
    grow_time_critical_prefix();
    return true;
}

bool bt_peer_connection::can_request_time_critical() const
{
    if (m_peer_choked || !m_interesting || m_snubbed || m_disconnecting) return false;
    // At most twice the desired size: with 10 desired, a sum of 20 passes and 21 does not.
    if (m_download_queue.size() + m_request_queue.size() > std::size_t(m_desired_queue_size) * 2) return false;
    if (on_parole()) return false;
    std::shared_ptr<torrent> const t = m_torrent.lock();
    return t && !t->is_upload_mode() && !t->is_graceful_paused();
}

void bt_peer_connection::send_block_requests()
{
    // Calls made while a sending is already posted fold into it, so a run of picks leads to a
    // single round of requests. Posting also means that no request is written from inside the
    // caller.
    if (m_send_requests_posted) return;
    m_send_requests_posted = true;
    std::weak_ptr<bt_peer_connection> const weak = self_bt();
    boost::asio::post(m_ios, [weak] {
        auto const c = weak.lock();
        if (!c || !c->m_send_requests_posted) return;
        c->m_send_requests_posted = false;
        // The requests leave together, not the first alone.
        cork const k(*c);
        c->do_send_block_requests();
    });
}

void bt_peer_connection::do_send_block_requests()
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || m_disconnecting || t->is_graceful_paused() || !t->has_picker()) return;
    auto const state = t->state();
    if (state == torrent_status::checking_files || state == torrent_status::checking_resume_data
        || state == torrent_status::downloading_metadata)
        return;
    bool const was_empty = m_download_queue.empty();
    if (int(m_download_queue.size()) >= m_desired_queue_size || t->is_upload_mode()) return;

    while (!m_request_queue.empty())
    {
        // The desired size holds back ordinary blocks only. With 4 desired, 3 outstanding and two
        // critical blocks in front, both are sent, which makes 5, and the ordinary block behind
        // them waits.
        if (int(m_download_queue.size()) >= m_desired_queue_size && m_queued_time_critical == 0) break;
        requested_block entry = m_request_queue.front();
        m_request_queue.erase(m_request_queue.begin());
        if (m_queued_time_critical > 0) --m_queued_time_critical;
        // The block came from elsewhere while it waited here, so the claim is returned and nothing
        // is asked.
        if (t->picker().is_downloaded(entry.block))
        {
            t->picker().abort_download(entry.block, m_peer_info);
            continue;
        }
        peer_request r = block_request(entry.block);
        if (m_download_queue.empty()) m_counters.inc_stats_counter(counters::num_peers_down_requests, 1);
        entry.send_buffer_offset = static_cast<std::uint32_t>(m_send_buffer.size()) & requested_block::not_in_buffer;
        m_download_queue.push_back(entry);
        m_outstanding_bytes += r.length;
        // r grows in place to cover the blocks merged into it, while m_download_queue still gets
        // one entry per block, so arrivals are matched block by block.
        if (m_request_large_blocks) merge_following_blocks(*t, r);
        // A plugin may send the request its own way.
        bool const sent_by_plugin = plugin_took([&r](peer_plugin& p) { return p.write_request(r); });
        if (m_disconnecting) return;
        if (!sent_by_plugin)
        {
            write_request(r);
            m_last_request = now_ms();
        }
        if (should_log(outgoing_message))
            peer_log(outgoing_message, peer_log_event::REQUEST,
                     "piece: %d s: %x l: %x ds: %dB/s dqs: %d rqs: %d blk: %s", static_cast<int>(r.piece), r.start,
                     r.length, m_statistics.download_rate(), int(m_desired_queue_size), int(m_download_queue.size()),
                     m_request_large_blocks ? "large" : "single");
    }
    // Restarts the clock that second_tick() holds against piece_timeout, so the time before the
    // requests went out is not charged to the peer.
    m_last_piece = now_ms();
    // With requests already outstanding the clock is left alone, because it still times the
    // earlier ones.
    if (!m_download_queue.empty() && was_empty) m_requested = now_ms();
}

void bt_peer_connection::merge_following_blocks(torrent const& t, peer_request& r)
{
    // Positions are taken over the whole torrent, so blocks can join across a piece boundary. With
    // pieces of 32768 and blocks of 16384, block 1/0 ends at 49152, where 1/1 starts; that one
    // ends at 65536, where 2/0 starts, and one request covers all three. The 64-bit products keep
    // large torrents from overflowing.
    std::int64_t const piece_length = t.torrent_file().piece_length();
    std::int64_t end = static_cast<int>(r.piece) * piece_length + r.start + r.length;
    int const bs = block_size();
    while (!m_request_queue.empty())
    {
        requested_block entry = m_request_queue.front();
        std::int64_t const start =
            static_cast<int>(entry.block.piece_index) * piece_length + std::int64_t(entry.block.block_index) * bs;
        if (start != end) break;
        m_request_queue.erase(m_request_queue.begin());
        // Taken from block_request() since the last block of a piece may be short. Where it leaves
        // a gap before the next piece, the starts no longer match and the merging ends.
        int const length = block_request(entry.block).length;
        entry.send_buffer_offset = static_cast<std::uint32_t>(m_send_buffer.size()) & requested_block::not_in_buffer;
        m_download_queue.push_back(entry);
        if (m_queued_time_critical > 0) --m_queued_time_critical;
        r.length += length;
        end += length;
        m_outstanding_bytes += length;
    }
    peer_log(info, peer_log_event::MERGING_REQUESTS, "piece: %d start: %d length: %d", static_cast<int>(r.piece),
             r.start, r.length);
}

void bt_peer_connection::cancel_request(piece_block const& block, bool force)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || !t->has_picker() || !t->picker().is_requested(block)) return;
    auto const sent = std::find(m_download_queue.begin(), m_download_queue.end(), block);
    if (sent != m_download_queue.end())
    {
        // The entry stays in the queue, because the block may still arrive; should it then be
        // redundant, the mark makes it count as cancelled. Only with force is the claim given back
        // to the picker at once.
        sent->not_wanted = 1;
        if (force) t->picker().abort_download(block, m_peer_info);
        // With 10000 bytes outstanding in total, a 16384-byte block must have arrived in part, and
        // no CANCEL is sent.
        peer_request const r = block_request(block);
        // Partly received: the rest arrives anyway.
        if (r.length > m_outstanding_bytes) return;
        peer_log(outgoing_message, peer_log_event::CANCEL, "piece: %d s: %d l: %d b: %d", static_cast<int>(r.piece),
                 r.start, r.length, block.block_index);
        write_cancel(r);
        return;
    }
    auto const queued = std::find(m_request_queue.begin(), m_request_queue.end(), block);
    if (queued == m_request_queue.end()) return;
    // Removing an entry from the time-critical prefix must shorten it, or the next ordinary block
    // would count as critical.
    if (queued - m_request_queue.begin() < m_queued_time_critical) --m_queued_time_critical;
    t->picker().abort_download(block, m_peer_info);
    m_request_queue.erase(queued);
}

void bt_peer_connection::set_endgame(bool b)
{
    // Setting the same value again must not move the counter, which holds the number of
    // connections in end game.
    if (m_endgame_mode == b) return;
    m_endgame_mode = b;
    m_counters.inc_stats_counter(counters::num_peers_end_game, b ? 1 : -1);
}

picker_options_t bt_peer_connection::picker_options() const
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return {};
    picker_options_t options;
    // Without a picker a seed counts all its pieces and others count 0, so a download just
    // starting falls below a positive threshold and prefers partial pieces.
    int const have = t->has_picker() ? t->picker().num_have() : (t->is_seed() ? t->torrent_file().num_pieces() : 0);
    if (t->flags() & torrent_flags::sequential_download)
        options |= picker_options::sequential;
    else if (have < m_settings.get_int(settings_pack::initial_picker_threshold))
        options |= picker_options::prioritize_partials;
    else
    {
        options |= picker_options::rarest_first;
        if (m_snubbed) options |= picker_options::reverse;
        // Pieces with a deadline come first: keeping to an extent would hold them up.
        else if (m_settings.get_bool(settings_pack::piece_extent_affinity) && t->num_time_critical_pieces() == 0)
            options |= picker_options::piece_extent_affinity;
    }
    if (m_settings.get_bool(settings_pack::prioritize_partial_pieces)) options |= picker_options::prioritize_partials;
    if (on_parole()) options |= picker_options::on_parole | picker_options::prioritize_partials;
    return options;
}

void bt_peer_connection::check_graceful_pause()
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    // The pause waits for the bytes already asked for. The callers run this after the outstanding
    // sum may have gone down, and the connection is closed when it reaches 0.
    if (!t || !t->is_graceful_paused() || m_outstanding_bytes > 0) return;
    peer_log(info, peer_log_event::GRACEFUL_PAUSE, "NO MORE DOWNLOAD");
    disconnect(errors::make_error_code(errors::torrent_paused), operation_t::bittorrent, disconnect_severity::normal);
}

// Blocks arriving.

void bt_peer_connection::start_receive_piece(peer_request const& r)
{
    // Runs when a block begins to arrive. Afterwards the block has an entry in m_download_queue
    // and is part of m_outstanding_bytes, which incoming_piece_fragment() needs for its
    // subtraction and incoming_piece() for its lookup.
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return;
    if (!is_block_of_torrent(r))
    {
        peer_log(info, peer_log_event::INVALID_PIECE, "piece: %d s: %d l: %d", static_cast<int>(r.piece), r.start,
                 r.length);
        disconnect(errors::make_error_code(errors::invalid_piece), operation_t::bittorrent,
                   disconnect_severity::peer_error);
        return;
    }
    piece_block const block{r.piece, r.start / block_size()};
    m_receiving_block = block;
    if (std::find(m_download_queue.begin(), m_download_queue.end(), block) != m_download_queue.end()) return;
    if (m_disconnecting) return;
    auto const queued = std::find(m_request_queue.begin(), m_request_queue.end(), block);
    bool const was_queued = queued != m_request_queue.end();
    if (was_queued)
    {
        // A block picked but not yet sent is moved over as a regular request; one that was in
        // neither queue is reported and marked unwanted below.
        if (queued - m_request_queue.begin() < m_queued_time_critical) --m_queued_time_critical;
        m_request_queue.erase(queued);
    }
    if (m_download_queue.empty()) m_counters.inc_stats_counter(counters::num_peers_down_requests, 1);
    m_download_queue.insert(m_download_queue.begin(), requested_block(block));
    if (!was_queued)
    {
        post_unwanted_block(*t, block);
        m_download_queue.front().not_wanted = 1;
    }
    // Neither case had counted the block, and its fragments will be subtracted as they come.
    m_outstanding_bytes += r.length;
}

void bt_peer_connection::incoming_piece_fragment(int bytes)
{
    m_last_piece = now_ms();
    m_outstanding_bytes = std::max(0, m_outstanding_bytes - bytes);
    // The torrent's progress moved: its subscribers hear of it.
    if (std::shared_ptr<torrent> const t = m_torrent.lock()) t->state_updated();
}

void bt_peer_connection::add_round_trip(std::int32_t milliseconds)
{
    // The samples feed request_timeout(), which decides when the peer is snubbed and when a snub
    // is lifted.
    m_rtt.add_sample(milliseconds);
    if (should_log(info))
        peer_log(info, peer_log_event::REQUEST_TIME, "%d +- %d ms", static_cast<int>(m_rtt.mean()),
                 static_cast<int>(m_rtt.avg_deviation()));
}

void bt_peer_connection::incoming_piece(peer_request const& r, char const* data)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return;
    m_receiving_block = piece_block::invalid;
    if (!m_bitfield_received) incoming_have_none();
    if (m_disconnecting) return;
    // In slow start each block that arrives allows one more request, on top of the one it
    // replaces. Raised before update_desired_queue_size(), which takes the present size as an
    // input; the test keeps it within 16 bits.
    if (m_slow_start && m_desired_queue_size < 65535) ++m_desired_queue_size;
    update_desired_queue_size();
    std::span<char const> const bytes(data, std::size_t(std::max(0, r.length)));
    if (plugin_took([&](peer_plugin& p) { return p.on_piece(r, bytes); }) || m_disconnecting) return;
    if (should_log(incoming_message))
        peer_log(incoming_message, peer_log_event::PIECE, "piece: %d s: %x l: %x ds: %d qs: %d q: %d",
                 static_cast<int>(r.piece), r.start, r.length, m_statistics.download_rate(), int(m_desired_queue_size),
                 int(m_download_queue.size()));
    if (r.length == 0)
    {
        if (t->alerts().should_post<peer_error_alert>())
            t->alerts().emplace_alert<peer_error_alert>(t->alert_origin(), m_remote, m_peer_id, operation_t::bittorrent,
                                                        errors::make_error_code(errors::peer_sent_empty_piece));
        incoming_reject_request(r);
        return;
    }
    if (t->is_seed())
    {
        if (!m_download_queue.empty())
        {
            m_download_queue.erase(m_download_queue.begin());
            if (m_download_queue.empty()) m_counters.inc_stats_counter(counters::num_peers_down_requests, -1);
        }
        t->add_redundant_bytes(r.length, torrent::waste_reason::piece_seed);
        return;
    }
    t->need_picker();
    piece_block const block{r.piece, r.start / block_size()};
    auto const i = std::find(m_download_queue.begin(), m_download_queue.end(), block);
    if (i == m_download_queue.end())
    {
        post_unwanted_block(*t, block);
        t->add_redundant_bytes(r.length, torrent::waste_reason::piece_unknown);
        // Its fragments were subtracted although it was never outstanding.
        m_outstanding_bytes += r.length;
        return;
    }
    // Measured from m_requested, which is restarted when a block arrives while others are
    // outstanding, so it is the wait for this block and not the age of its own request. It has to
    // be read before the restarts below.
    std::int32_t const round_trip = now_ms() - m_requested;
    if (t->picker().is_downloaded(block))
    {
        // The reason is read from the entry's flags, so this must come before the erase.
        t->add_redundant_bytes(r.length, redundant_block_reason(*i));
        m_download_queue.erase(i);
        if (m_download_queue.empty()) m_counters.inc_stats_counter(counters::num_peers_down_requests, -1);
        if (m_disconnecting) return;
        add_round_trip(round_trip);
        if (!m_download_queue.empty()) m_requested = now_ms();
        pick_blocks(counters::incoming_redundant_piece_picks);
        send_block_requests();
        return;
    }
    // Whole seconds are compared: 4900 ms counts as 4 and lifts the snub when the limit is 5.
    if (m_snubbed && round_trip / 1000 < request_timeout())
    {
        m_snubbed = false;
        if (t->alerts().should_post<peer_unsnubbed_alert>())
            t->alerts().emplace_alert<peer_unsnubbed_alert>(t->alert_origin(), alert_endpoint(), m_peer_id);
    }
    peer_log(info, peer_log_event::FILE_ASYNC_WRITE, "piece: %d s: %x l: %x", static_cast<int>(r.piece), r.start,
             r.length);
    m_download_queue.erase(i);
    if (m_download_queue.empty()) m_counters.inc_stats_counter(counters::num_peers_down_requests, -1);
    // The queue accounts are settled by now; only the write is dropped when the files are going
    // away.
    if (t->files_being_deleted()) return;

    auto const self = self_bt();
    bool const over_limit = t->write_block(r, data, {self, self});
    // m_outstanding_writing_bytes does not include this block yet, so the test asks whether
    // earlier blocks are still being written. The wait is lifted in on_block_written() when all of
    // them are done.
    if (over_limit && m_outstanding_writing_bytes > 0)
    {
        if (!(m_channel_state[download_channel] & bw_disk))
            m_counters.inc_stats_counter(counters::num_peers_down_disk, 1);
        m_channel_state[download_channel] |= bw_disk;
        peer_log(info, peer_log_event::DISK_BUFFER, "exceeded disk buffer watermark");
    }
    t->add_queued_write_bytes(r.length, true);
    m_outstanding_writing_bytes += r.length;
    add_round_trip(round_trip);
    if (!m_download_queue.empty()) m_requested = now_ms();
    // What the block sets off at other connections (their CANCEL, and the piece's HAVE when it
    // passes at once) comes after this connection's own accounts of it.
    t->mark_block_writing(block, peer_info_struct(), t->picker().num_peers(block));
    t->announce_if_arriving_soon(r.piece);
    check_graceful_pause();
    if (m_disconnecting) return;
    pick_blocks(counters::incoming_piece_picks);
    send_block_requests();
}

void bt_peer_connection::on_block_written(torrent& t, storage_error const& error, peer_request const& r,
                                          std::uint8_t generation)
{
    // Settled first, also when the connection closed meanwhile or what follows throws: the counts
    // are the session's.
    m_outstanding_writing_bytes -= r.length;
    // The wait ends with the last outstanding write here, or earlier in
    // on_disk_buffers_available(). Both test the bit before lowering the counter, so between them
    // it falls only once for one wait.
    if (m_outstanding_writing_bytes == 0 && (m_channel_state[download_channel] & bw_disk))
    {
        m_counters.inc_stats_counter(counters::num_peers_down_disk, -1);
        m_channel_state[download_channel] &= ~bw_disk;
    }
    run_disk_completion([&] {
        if (should_log(info))
            peer_log(info, peer_log_event::FILE_ASYNC_WRITE_COMPLETE, "piece: %d s: %x l: %x e: %s",
                     static_cast<int>(r.piece), r.start, r.length, error.ec.message().c_str());
        start_receive();
        if (t.settle_written_block(error, r, generation, {this, alert_endpoint(), m_peer_id})
            == torrent::block_write_outcome::finished)
            disconnect_if_redundant();
    });
}

void bt_peer_connection::on_disk_buffers_available()
{
    if (!(m_channel_state[download_channel] & bw_disk)) return;
    auto const keep = self_bt();
    peer_log(info, peer_log_event::DISK_BUFFER, "dropped below disk buffer watermark");
    m_counters.inc_stats_counter(counters::num_peers_down_disk, -1);
    m_channel_state[download_channel] &= ~bw_disk;
    start_receive();
}

// The per-second tick.

int bt_peer_connection::download_payload_rate() const
{
    return m_statistics.channel(traffic_stats::download_payload).m_rate;
}

int bt_peer_connection::request_timeout() const
{
    return request_timeout_seconds(m_rtt.num_samples(), m_rtt.mean(), m_rtt.avg_deviation(),
                                   m_settings.get_int(settings_pack::request_timeout));
}

void bt_peer_connection::update_desired_queue_size()
{
    int const previous = m_desired_queue_size;
    int const size =
        aux::desired_queue_size(download_payload_rate(), m_settings.get_int(settings_pack::request_queue_time),
                                block_size(), m_max_out_request_queue, m_desired_queue_size, m_snubbed, m_slow_start);
    m_desired_queue_size = static_cast<std::uint16_t>(size);
    if (size != previous && !m_snubbed)
        peer_log(info, peer_log_event::UPDATE_QUEUE_SIZE, "dqs: %d max: %d dl: %d qt: %d snubbed: %d slow-start: %d",
                 size, int(m_max_out_request_queue), download_payload_rate(),
                 m_settings.get_int(settings_pack::request_queue_time), m_snubbed ? 1 : 0, m_slow_start ? 1 : 0);
}

void bt_peer_connection::snub_peer()
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return;
    // The alert and the end of slow start belong to the change of state; the steps below are
    // repeated on each call.
    if (!m_snubbed)
    {
        m_snubbed = true;
        m_slow_start = false;
        if (t->alerts().should_post<peer_snubbed_alert>())
            t->alerts().emplace_alert<peer_snubbed_alert>(t->alert_origin(), alert_endpoint(), m_peer_id);
    }
    // One outstanding request is enough to see whether the peer recovers; incoming_piece() lifts
    // the snub when a block arrives in time.
    m_desired_queue_size = 1;
    if (on_parole() || !t->has_picker()) return;
    clear_request_queue();
    time_out_last_request(*t);
    send_block_requests();
}

void bt_peer_connection::time_out_last_request(torrent& t)
{
    auto const live = std::find_if(m_download_queue.rbegin(), m_download_queue.rend(),
                                   [](requested_block const& b) { return !b.timed_out && !b.not_wanted; });
    if (live == m_download_queue.rend()) return;
    // While another peer could take a free block of the piece, this one is left to finish.
    piece_block const block = live->block;
    piece_picker& picker = t.picker();
    piece_picker::download_entry info;
    picker.piece_info(block.piece_index, info);
    // Free blocks are what remains after finished, writing and requested ones. Of 16 blocks with
    // 10, 2 and 3 of these, 1 is free and the request is left alone; with 4 requested none is free
    // and it is timed out.
    if (picker.blocks_in_piece(block.piece_index) - info.finished - info.writing - info.requested >= 1) return;

    if (t.alerts().should_post<block_timeout_alert>())
        t.alerts().emplace_alert<block_timeout_alert>(t.alert_origin(), alert_endpoint(), m_peer_id, block.block_index,
                                                      block.piece_index);
    // A snubbed connection keeps one request; for this step it has two, so that a block elsewhere
    // is asked for, and sent, while the late one is still ours and cannot be handed back.
    std::size_t const index = std::size_t(m_download_queue.rend() - live) - 1;
    m_desired_queue_size = 2;
    pick_up_to(t, *this, m_desired_queue_size, m_counters, counters::snubbed_piece_picks);
    // Called directly, not posted: the size of 2 holds only until the next line.
    do_send_block_requests();
    m_desired_queue_size = 1;
    // Closing gave every request back already.
    if (m_disconnecting) return;
    // An index, because sending may have moved the vector's storage and left the iterator invalid.
    // Sending only appends, so the index still names the same entry; in a queue of 5 whose last
    // entry is live it is 4.
    m_download_queue[index].timed_out = 1;
    picker.abort_download(block, m_peer_info);
}

} // namespace quillon::aux
