// The snapshot of a connection that the host's peer list shows.
#include <algorithm>
#include <chrono>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/peer_connection.hpp"
#include "quillon/aux/piece_picker.hpp"
#include "quillon/aux/request_timing.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/peer_info.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

// The rate the queued requests are timed at.
int queue_time_rate_of(peer_connection const& c, torrent const* t, std::int32_t now, std::int32_t last_piece,
                       std::int32_t last_unchoked, int download_rate_peak)
{
    // Stamps are 32-bit milliseconds, so each subtraction is widened to 64 bits first; otherwise
    // two stamps far apart could overflow. Both limits are strict: a gap of exactly 30000 ms is
    // not yet idle, and an unchoke 4999 ms ago still counts as recent while one 5000 ms ago does
    // not.
    queue_time_rate in;
    in.idle_over_30s = now - std::int64_t(last_piece) > 30000;
    in.download_rate_peak = download_rate_peak;
    in.just_unchoked = now - std::int64_t(last_unchoked) < 5000;
    in.uploaded_payload = c.statistics().total_payload_upload();
    // The torrent may already be gone when a connection is asked for its queue time, in which case
    // its rate counts as 0.
    in.torrent_download_rate = t != nullptr ? t->statistics(download_payload).m_rate : 0;
    in.num_peers_down_requests = int(c.stats_counters()[counters::num_peers_down_requests]);
    in.download_rate = c.statistics().channel(traffic_stats::download_payload).m_rate;
    return download_queue_rate(in);
}

} // namespace

// Estimates how long the outstanding bytes plus extra_bytes take to arrive, at the rate
// queue_time_rate_of picks from recent activity.
time_duration peer_connection::download_queue_time(int extra_bytes) const
{
    // Holding the locked pointer for the whole call keeps the raw pointer passed to
    // queue_time_rate_of valid.
    std::shared_ptr<torrent> const t = m_torrent.lock();
    // The default block size stands in when the torrent is gone or reports a block size of zero.
    int const block = t && t->block_size() > 0 ? t->block_size() : piece_picker::default_block_size;
    return aux::download_queue_time(
        m_outstanding_bytes, extra_bytes, m_queued_time_critical, block,
        queue_time_rate_of(*this, t.get(), now_ms(), m_last_piece, m_last_unchoked, m_download_rate_peak));
}

// Fills p from the connection's current state. Branches write a neutral value when there is
// nothing to report, so a reused p keeps no stale data in those fields.
void peer_connection::get_peer_info(peer_info& p) const
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    std::int32_t const now = now_ms();
    // Turns a stamp into an age against the single now taken above, so ages in one snapshot agree.
    // A stamp of never becomes the largest duration instead of a meaningless difference; with now
    // at 12000, a stamp of 9500 gives 2500 ms.
    auto const since = [now](std::int32_t then) {
        return then == never ? time_duration::max()
                             : time_duration(std::chrono::milliseconds(now - std::int64_t(then)));
    };
    auto const rate = [this](traffic_stats::channel_index c) { return m_statistics.channel(c).m_rate; };

    p.download_rate_peak = m_download_rate_peak;
    p.upload_rate_peak = m_upload_rate_peak;
    p.rtt = int(m_rtt.mean());
    p.down_speed = m_statistics.download_rate();
    p.up_speed = m_statistics.upload_rate();
    p.payload_down_speed = rate(traffic_stats::download_payload);
    p.payload_up_speed = rate(traffic_stats::upload_payload);
    p.pid = m_peer_id;
    p.pending_disk_bytes = m_outstanding_writing_bytes;
    p.pending_disk_reads = m_reading_bytes;
    p.send_quota = m_quota[upload_channel];
    p.receive_quota = m_quota[download_channel];
    p.num_pieces = m_num_pieces;
    if (m_download_queue.empty())
        p.request_timeout = -1;
    else
    {
        int const timeout = request_timeout_seconds(m_rtt.num_samples(), m_rtt.mean(), m_rtt.avg_deviation(),
                                                    m_settings.get_int(settings_pack::request_timeout));
        // Seconds left before the timeout, with the age cut to whole seconds: a timeout of 20 and
        // an age of 7900 ms leave 13. The result goes negative once the request is overdue.
        p.request_timeout = timeout - int(std::chrono::duration_cast<std::chrono::seconds>(since(m_requested)).count());
    }
    p.download_queue_time = download_queue_time(0);
    p.queue_bytes = m_outstanding_bytes;
    p.total_download = m_statistics.total_payload_download();
    p.total_upload = m_statistics.total_payload_upload();
    p.upload_limit = -1;
    p.download_limit = -1;
    p.load_balancing = 0;
    // The length sums both queues, whereas the buffered, timed-out and busy counts below look at
    // m_download_queue alone.
    p.download_queue_length = int(m_request_queue.size() + m_download_queue.size());
    p.buffered_count = int(std::count_if(m_download_queue.begin(), m_download_queue.end(), [](auto const& b) {
        return b.send_buffer_offset != requested_block::not_in_buffer;
    }));
    // Endgame mode or being snubbed overrides the desired size and holds the target at one
    // request.
    p.target_queue_length = m_endgame_mode || m_snubbed ? 1 : m_desired_queue_size;
    p.upload_queue_length = int(m_requests.size());
    p.timed_out_count = int(std::count_if(m_download_queue.begin(), m_download_queue.end(),
                                          [](auto const& b) { return b.timed_out != 0; }));
    p.busy_count =
        int(std::count_if(m_download_queue.begin(), m_download_queue.end(), [](auto const& b) { return b.busy != 0; }));

    // An empty result and a negative piece index are treated alike, as no piece in progress.
    if (std::optional<piece_block_progress> const ret = downloading_piece_progress();
        ret && ret->piece_index >= piece_index_t(0))
    {
        p.downloading_piece_index = ret->piece_index;
        p.downloading_block_index = ret->block_index;
        p.downloading_progress = ret->bytes_downloaded;
        p.downloading_total = ret->full_block_bytes;
    }
    else
    {
        p.downloading_piece_index = piece_index_t(-1);
        p.downloading_block_index = -1;
        p.downloading_progress = 0;
        p.downloading_total = 0;
    }
    p.pieces = m_have_pieces;
    p.last_request = since(m_last_request);
    p.last_active = since(std::max(m_last_receive, m_last_sent));

    // Flags must be cleared before get_specific_peer_info, because the i2p test below reads what
    // that call set and the later lines only add bits.
    p.flags = {};
    get_specific_peer_info(p);
    if (!(p.flags & peer_info::i2p_socket)) p.set_endpoints(m_remote, m_local);
    if (m_snubbed) p.flags |= peer_info::snubbed;
    if (is_upload_only()) p.flags |= peer_info::upload_only;
    if (m_endgame_mode) p.flags |= peer_info::endgame_mode;
    if (m_holepunch_mode) p.flags |= peer_info::holepunched;
    // Without a peer list entry, the seed flag comes from the connection itself and the source and
    // failure counts are zeroed.
    if (m_peer_info == nullptr)
    {
        if (is_seed()) p.flags |= peer_info::seed;
        p.source = {};
        p.failcount = 0;
        p.num_hashfails = 0;
    }
    else
    {
        if (m_peer_info->on_parole) p.flags |= peer_info::on_parole;
        if (m_peer_info->optimistic_unchoke) p.flags |= peer_info::optimistic_unchoke;
        if (m_peer_info->seed) p.flags |= peer_info::seed;
        p.source = peer_source_flags_t(static_cast<std::uint8_t>(m_peer_info->source));
        p.failcount = int(m_peer_info->failcount);
        p.num_hashfails = int(m_peer_info->failed_pieces);
    }
    p.remote_dl_rate = 0;
    p.send_buffer_size = m_send_buffer.capacity();
    p.used_send_buffer = m_send_buffer.size();
    p.receive_buffer_size = m_recv_buffer.capacity();
    p.used_receive_buffer = m_recv_buffer.end() - m_recv_buffer.start();
    // The watermark is reported only once it has samples; until then the average is 0.
    p.receive_average = m_recv_buffer.watermark_samples() > 0 ? m_recv_buffer.watermark() : 0;
    p.read_state = bandwidth_state_flags_t(m_channel_state[download_channel]);
    p.write_state = bandwidth_state_flags_t(m_channel_state[upload_channel]);
    int const have = m_have_pieces.count();
    int const size = m_have_pieces.size();
    // An empty piece set reports zero progress, which also avoids dividing by zero.
    p.progress = size > 0 ? float(have) / float(size) : 0.f;
    // The product is widened because 3000 pieces times 1000000 already exceeds 32 bits; 3000 of
    // 4000 gives 750000, and fractions are cut off.
    p.progress_ppm = size > 0 ? int(std::int64_t(have) * 1000000 / size) : 0;
}

} // namespace quillon::aux
