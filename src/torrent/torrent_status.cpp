// The torrent's status snapshot and the byte totals it reports.
#include "quillon/aux/torrent.hpp"

#include <algorithm>
#include <chrono>

#include "quillon/aux/peer_class.hpp"
#include "quillon/aux/saturating.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/time.hpp"

namespace quillon::aux {

namespace {

// Stored stamps of 0 were never set. In 64 bits: a stamp from resume data may sit at either end of
// the clock, and the difference then stops at the int range instead of wrapping.
std::int32_t seconds_since(time_point32 stamp, time_point32 now)
{
    // The test for 0 comes first: subtracting an unset stamp would give the clock's whole reading
    // instead of the -1 that means never.
    if (stamp == time_point32{}) return -1;
    std::int64_t const seconds = std::int64_t{now.time_since_epoch().count()} - stamp.time_since_epoch().count();
    return aux::saturate_cast<std::int32_t>(seconds);
}

} // namespace

// The torrent's channels and the session's get the same numbers, here and in the methods below, so
// bytes must be reported once and through the torrent.
void torrent::received_bytes(int payload, int protocol)
{
    m_stat[download_payload].add(payload);
    m_stat[download_protocol].add(protocol);
    m_ses.received_bytes(payload, protocol);
}

void torrent::sent_bytes(int payload, int protocol)
{
    m_stat[upload_payload].add(payload);
    m_stat[upload_protocol].add(protocol);
    m_ses.sent_bytes(payload, protocol);
}

void torrent::sent_syn(bool ipv6)
{
    // 40 bytes are a 20-byte IPv4 header and a 20-byte TCP header; the IPv6 header is 40 bytes,
    // which makes 60.
    m_stat[upload_ip_protocol].add(ipv6 ? 60 : 40);
    m_ses.sent_syn(ipv6);
}

// Booked in both directions: the SYN-ACK that came in and the ACK that answers it are each one
// bare header.
void torrent::received_synack(bool ipv6)
{
    int const header = ipv6 ? 60 : 40;
    m_stat[upload_ip_protocol].add(header);
    m_stat[download_ip_protocol].add(header);
    m_ses.received_synack(ipv6);
}

void torrent::account_ip_overhead(int bytes, bool ipv6)
{
    int const header = ipv6 ? 60 : 40;
    // Rounds up to whole packets of 1500 bytes, headers included. Over IPv4 each carries 1460
    // bytes of data, so 1460 bytes make one packet and 1461 make two. A transfer of 0 bytes still
    // counts as one packet.
    int const packets = std::max(1, (bytes + 1500 - header - 1) / (1500 - header));
    // Both directions are charged, since TCP answers data with acknowledgements that carry headers
    // of their own.
    m_stat[upload_ip_protocol].add(packets * header);
    m_stat[download_ip_protocol].add(packets * header);
    m_ses.trancieve_ip_packet(bytes, ipv6);
}

// Pieces shorter than the default block consist of a single block of their own length. The result
// is 0 without metadata, so a caller that divides by it has to check for metadata first, as
// bytes_done() does.
int torrent::block_size() const
{
    if (!m_torrent_file->is_valid()) return 0;
    return std::min(m_torrent_file->piece_length(), piece_picker::default_block_size);
}

// Fills the four totals that status() later turns into progress. Without metadata, or with neither
// a picker nor a complete torrent, the defaults stand: nothing done and the full size wanted.
void torrent::bytes_done(torrent_status& st, status_flags_t flags) const
{
    st.total_done = 0;
    st.total_wanted_done = 0;
    st.total_wanted = m_size_on_disk;
    st.total = m_size_on_disk;
    if (!m_torrent_file->is_valid()) return;
    if (is_seed())
    {
        st.total_done = m_size_on_disk;
        st.total_wanted_done = m_size_on_disk;
        return;
    }
    if (!m_picker) return;

    std::int64_t const piece_length = m_torrent_file->piece_length();
    // A piece count multiplied by the piece length overstates the last piece. With pieces of 100
    // bytes and a last one of 30, last_piece_short is 70, and three pieces including the last come
    // to 300 - 70 = 230 bytes, less any padding.
    std::int64_t const last_piece_short =
        piece_length - m_torrent_file->piece_size(piece_index_t(m_torrent_file->num_pieces() - 1));
    auto const bytes = [&](piece_count const& c) {
        return c.num_pieces * piece_length - c.pad_bytes - (c.last_piece ? last_piece_short : 0);
    };
    st.total_wanted = std::min(bytes(m_picker->count_wanted()), m_size_on_disk);
    st.total_wanted_done = std::min(bytes(m_picker->count_had_wanted()), m_size_on_disk);
    st.total_done = bytes(m_picker->count_had());
    st.total = bytes(m_picker->count_all());

    // Up to here only whole pieces are counted. Adding the blocks of unfinished pieces means
    // walking the download queue, so the caller has to ask for it.
    if (!(flags & torrent_status::query_accurate_download_counters)) return;
    int const block = block_size();
    for (auto const& entry : m_picker->download_queue())
    {
        // A passed piece counts whole already, also while its blocks are still being written.
        if (entry.passed || m_picker->is_had(entry.piece)) continue;
        // Blocks still being written count as done along with the finished ones, and the whole
        // blocks of padding are taken off. With blocks of 16384 bytes, 5 finished, 1 writing and 2
        // of padding, this gives 4 * 16384 = 65536 bytes.
        std::int64_t const done =
            std::int64_t(block) * (entry.finished + entry.writing - m_picker->pad_bytes(entry.piece) / block);
        st.total_done += done;
        if (m_picker->piece_priority(entry.piece) != 0) st.total_wanted_done += done;
    }
}

// Fills the caller's structure in place. The costlier fields are written only if their query flag
// is set, and otherwise keep what the caller passed in.
void torrent::status(torrent_status* st, status_flags_t flags)
{
    // One reading of the clock serves the whole snapshot, so its durations agree with each other.
    time_point32 const now = steady_clock_now();

    st->handle = get_handle();
    st->info_hashes = m_info_hash;
    st->info_hash = m_info_hash.get_best();
    st->is_loaded = true;
    if (flags & torrent_status::query_name) st->name = name();
    if (flags & torrent_status::query_save_path) st->save_path = m_save_path;
    if (flags & torrent_status::query_torrent_file) st->torrent_file = m_torrent_file;
    if (flags & torrent_status::query_renamed_files) st->renamed_files = m_renamed_files;
    st->has_incoming = m_has_incoming;
    st->errc = m_error;
    st->error_file = m_error_file;
    if (m_error) st->error = m_error.message() + ": " + resolve_filename(m_error_file);

    st->seed_mode = m_seed_mode;
    st->moving_storage = m_moving_storage;
    st->stop_when_ready = m_stop_when_ready;
    st->auto_managed = m_auto_managed;
    st->sequential_download = m_sequential_download;
    st->super_seeding = m_super_seeding;
    st->share_mode = m_share_mode;
    st->upload_mode = m_upload_mode;
    st->paused = m_paused;
    st->announcing_to_trackers = m_announcer.announces_to_trackers();
    st->announcing_to_lsd = m_announce_to_lsd;
    st->announcing_to_dht = m_announce_to_dht;
    st->added_time = m_added_time;
    st->completed_time = m_completed_time;
    st->last_scrape = std::int32_t((now - m_announcer.last_scrape()).count());
    st->up_bandwidth_queue = 0;
    st->down_bandwidth_queue = 0;

    // The highest priority of all the torrent's peer classes in either direction, and at least 0.
    // A class that is no longer found is passed over.
    int priority = 0;
    for (int i = 0; i < m_classes.num_classes(); ++i)
        if (auto const* pc = m_ses.peer_classes().at(m_classes.class_at(i)))
            priority = std::max({priority, pc->priority[0], pc->priority[1]});
    st->priority = priority;

    int const leaving = int(m_peers_to_disconnect.size());
    int const connections = int(m_connections.size());
    // Connections about to be dropped are left out here and in num_connections, but those still
    // connecting are left out only here. With 50 connections, 3 leaving and 7 connecting, this is
    // 40 and num_connections is 47.
    st->num_peers = connections - leaving - m_num_connecting;
    st->list_peers = m_peer_list ? m_peer_list->num_peers() : 0;
    st->list_seeds = m_peer_list ? m_peer_list->num_seeds() : 0;
    st->connect_candidates = m_peer_list ? m_peer_list->num_connect_candidates() : 0;
    st->seed_rank = std::int32_t(seed_rank(settings()));
    st->all_time_upload = m_total_uploaded;
    st->all_time_download = m_total_downloaded;

    st->active_time = m_active_time.seconds(now);
    st->finished_time = m_finished_time.seconds(now);
    st->seeding_time = m_seeding_time.seconds(now);
    st->active_duration = std::chrono::seconds(st->active_time);
    st->finished_duration = std::chrono::seconds(st->finished_time);
    st->seeding_duration = std::chrono::seconds(st->seeding_time);
    st->time_since_upload = seconds_since(m_last_upload, now);
    st->time_since_download = seconds_since(m_last_download, now);
    st->last_upload = time_point(m_last_upload);
    st->last_download = time_point(m_last_download);

    st->storage_mode = m_storage_mode;
    st->num_complete = m_announcer.scrape_complete();
    st->num_incomplete = m_announcer.scrape_incomplete();
    st->is_seeding = is_seed();
    st->is_finished = is_finished();
    st->has_metadata = m_torrent_file->is_valid();
    // Has to come before the progress calculation below, which reads total_wanted and
    // total_wanted_done.
    bytes_done(*st, flags);

    auto const total = [this](stat_channel_index c) { return m_stat[c].m_total; };
    auto const rate = [this](stat_channel_index c) { return m_stat[c].m_rate; };
    st->total_payload_download = total(download_payload);
    st->total_payload_upload = total(upload_payload);
    st->total_download = total(download_payload) + total(download_protocol);
    st->total_upload = total(upload_payload) + total(upload_protocol);
    st->total_failed_bytes = m_total_failed_bytes;
    st->total_redundant_bytes = m_total_redundant_bytes;
    st->download_rate = rate(download_payload) + rate(download_protocol) + rate(download_ip_protocol);
    st->upload_rate = rate(upload_payload) + rate(upload_protocol) + rate(upload_ip_protocol);
    st->download_payload_rate = rate(download_payload);
    st->upload_payload_rate = rate(upload_payload);

    time_point const whole_now = time_point(now);
    time_point const next_announce = m_announcer.next_announce();
    // A paused torrent has no announce coming up, and an overdue one is reported as due now, so
    // the value is never negative.
    if (m_paused || m_session_paused || next_announce < whole_now)
        st->next_announce = time_duration{0};
    else
        st->next_announce = next_announce - whole_now;
    st->announce_interval = time_duration{0};

    // The tracker that answered last; before any has, the first verified one whose announces are
    // all under way.
    st->current_tracker = m_announcer.trackers().current_tracker();
    // The test for an empty string makes the first match win: once current_tracker is set, the
    // entries after it return at once.
    m_announcer.trackers().for_each([&](tracker_entry const& e) {
        if (!st->current_tracker.empty() || !e.verified) return;
        bool const updating = std::ranges::all_of(e.endpoints, [&](announce_endpoint const& ep) {
            return (m_info_hash.has_v1() && ep.info_hashes[0].updating)
                   || (m_info_hash.has_v2() && ep.info_hashes[1].updating);
        });
        if (updating) st->current_tracker = e.url;
    });

    if (flags & torrent_status::query_verified_pieces)
    {
        st->verified_pieces.resize(m_verified.size(), false);
        for (int i = 0; i < m_verified.size(); ++i)
            if (m_verified.get_bit(i)) st->verified_pieces.set_bit(piece_index_t(i));
    }

    st->num_uploads = m_num_uploads;
    st->num_connections = connections - leaving;
    st->uploads_limit = m_max_uploads == 0xffffff ? -1 : m_max_uploads;
    st->connections_limit = m_max_connections == 0xffffff ? -1 : m_max_connections;
    st->upload_limit = upload_limit();
    st->download_limit = download_limit();
    st->queue_position = m_queue_position;
    st->need_save_resume = m_need_save_resume_data != 0;
    st->need_save_resume_data = quillon::resume_data_flags_t(m_need_save_resume_data);
    st->ip_filter_applies = m_apply_ip_filter;
    // Without metadata the reported state is downloading_metadata, whatever m_state holds.
    st->state = m_torrent_file->is_valid() ? torrent_status::state_t(m_state) : torrent_status::downloading_metadata;
    st->flags = this->flags();
    st->block_size = block_size();

    // During a check, or before there is metadata, progress comes from the stored m_progress_ppm
    // and not from the byte totals.
    if (!m_torrent_file->is_valid() || m_state == torrent_status::checking_files)
    {
        st->progress_ppm = m_progress_ppm;
        st->progress = float(m_progress_ppm) / 1000000.f;
        // All that follows needs metadata. The fields set below, such as pieces, num_pieces and
        // num_seeds, then keep the values the caller passed in.
        if (!m_torrent_file->is_valid()) return;
    }
    else if (st->total_wanted == 0)
    {
        // Nothing wanted counts as complete, which also keeps the division below from dividing by
        // zero.
        st->progress_ppm = 1000000;
        st->progress = 1.f;
    }
    else
    {
        // With 1000000 of 4000000 wanted bytes done this gives 250000. The division rounds down,
        // so progress does not show as complete while a wanted byte is missing.
        st->progress_ppm = std::int32_t(st->total_wanted_done * 1000000 / st->total_wanted);
        st->progress = float(st->progress_ppm) / 1000000.f;
    }

    if (flags & torrent_status::query_pieces)
    {
        int const n = m_torrent_file->num_pieces();
        // The picker knows each piece. Without one there is no record per piece, and m_have_all
        // answers for all of them.
        if (m_picker)
        {
            st->pieces.resize(n, false);
            for (piece_index_t p{0}; p < piece_index_t(n); ++p)
                if (m_picker->is_had(p)) st->pieces.set_bit(p);
        }
        else
            st->pieces.resize(n, m_have_all);
    }
    st->num_pieces = num_have();
    st->num_seeds = m_num_seeds - m_num_connecting_seeds;
    if (flags & torrent_status::query_distributed_copies)
    {
        if (m_picker)
        {
            // The fraction is in thousandths: 2 full copies and a fraction of 350 are reported as
            // 2.35. Without a picker there is nothing to count availability with, and all three
            // fields are -1.
            auto const [full, fraction] = m_picker->distributed_copies();
            st->distributed_full_copies = full;
            st->distributed_fraction = fraction;
            st->distributed_copies = float(full) + float(fraction) / 1000.f;
        }
        else
        {
            st->distributed_full_copies = -1;
            st->distributed_fraction = -1;
            st->distributed_copies = -1.f;
        }
    }
    st->last_seen_complete = m_swarm_last_seen_complete;
}

} // namespace quillon::aux
