// The torrent's side of announcing: when it starts, and what its announcer asks of it (the request's
// counts, its lifetime, where the replies go, and what changed counts or trackers change here).
#include "quillon/aux/torrent.hpp"

#include <optional>

#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/peer_connection_interface.hpp"

namespace quillon::aux {

void torrent::start_announcing()
{
    if (is_paused())
    {
        debug_log("start_announcing(), paused");
        return;
    }
    if (m_torrent_file->is_valid() && !m_files_checked)
    {
        debug_log("start_announcing(), files not checked (with valid metadata)");
        return;
    }
    if (!m_announcer.begin_announcing()) return;
    if ((!m_peer_list || m_peer_list->num_peers() < 50) && m_ses.has_dht()) m_ses.prioritize_dht(weak_from_this());
    // A new session as far as the trackers can tell.
    m_total_failed_bytes = 0;
    m_total_redundant_bytes = 0;
    m_stat = {};
    update_want_tick();
    m_announcer.announce_with_tracker(event_t::none, m_connect_boost_counter > 0);
    if (m_ses.has_lsd()) m_ses.prioritize_lsd(weak_from_this());
}

tracker_request torrent::new_tracker_request() const
{
    tracker_request req;
    if (settings().get_bool(settings_pack::apply_ip_filter_to_trackers) && m_apply_ip_filter) req.filter = m_ip_filter;
    req.private_torrent = m_torrent_file->is_valid() && m_torrent_file->priv();
    return req;
}

void torrent::add_announce_counts(tracker_request& req) const
{
    req.downloaded = m_stat[download_payload].m_total - m_total_failed_bytes;
    req.uploaded = m_stat[upload_payload].m_total;
    req.corrupt = m_total_failed_bytes;
    req.redundant = m_total_redundant_bytes;

    if (!m_torrent_file->is_valid())
        req.left = 16384;
    else if (m_seed_mode)
        req.left = 0;
    else if (!m_picker)
        req.left = is_seed() ? 0 : m_torrent_file->total_size();
    else
    {
        std::int64_t const piece_length = m_torrent_file->piece_length();
        req.left = m_torrent_file->total_size() - piece_length * m_picker->num_have();
        piece_index_t const last(m_torrent_file->num_pieces() - 1);
        // Counted as num_have counts it: passed, if not yet written.
        if (m_picker->is_had_or_passed(last)) req.left += piece_length - m_torrent_file->piece_size(last);
    }
    if (!settings().get_bool(settings_pack::report_true_downloaded))
    {
        req.downloaded -= m_total_redundant_bytes;
        // A seed keeps none of a block still arriving.
        if (is_seed())
            for (peer_connection_interface const* c : m_connections)
                if (std::optional<piece_block_progress> const p = c->downloading_piece_progress())
                {
                    req.downloaded -= p->bytes_downloaded;
                    req.redundant += p->bytes_downloaded;
                }
    }
}

std::weak_ptr<request_callback> torrent::tracker_callback() { return weak_from_this(); }

std::weak_ptr<void const> torrent::lifetime() const { return weak_from_this(); }

void torrent::scrape_counts_changed()
{
    state_updated();
    update_auto_sequential();
    set_need_save_resume(resume_counters_changed);
}

void torrent::trackers_changed() { set_need_save_resume(resume_metadata_changed); }

} // namespace quillon::aux
