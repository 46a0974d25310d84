// A torrent that has everything it wants: finished, and seeding once it has every piece; and
// downloading again once it lacks one.
#include "quillon/aux/torrent.hpp"

#include <limits>
#include <vector>

#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/aux/time.hpp"

namespace quillon::aux {

void torrent::become_finished()
{
    update_want_tick();
    update_state_list();
    set_state(torrent_status::finished);
    set_queue_position(queue_position_t(-1));
    update_activity_times();

    if (is_seed()) become_seed();
    send_upload_only();
    state_updated();
    if (m_completed_time == 0) m_completed_time = posix_time_now();
    if (settings().get_bool(settings_pack::close_redundant_connections))
    {
        // Peers that want nothing from us either; collected first: disconnecting changes the list.
        error_code const finished = errors::make_error_code(errors::torrent_finished);
        std::vector<peer_connection_interface*> redundant;
        for (auto* c : m_connections)
            if (is_upload_only_peer(*c) && c->can_disconnect(finished)) redundant.push_back(c);
        for (auto* c : redundant)
            if (c->should_log(peer_log_alert::info))
                c->peer_log(peer_log_alert::info, peer_log_event::SEED, "%s", "CLOSING CONNECTION");
        for (auto* c : redundant) c->disconnect(finished, operation_t::bittorrent, disconnect_severity::normal);
    }
    if (m_abort) return;
    update_want_peers();
    if (m_storage)
    {
        m_ses.disk_thread().async_release_files(m_storage.index(),
                                                [self = shared_from_this()] { self->on_cache_flushed(false); });
    }
    if (m_auto_managed) m_ses.trigger_auto_manage();
}

void torrent::become_seed()
{
    release_picker_if_seed();
    set_state(torrent_status::seeding);
    update_activity_times();
    m_announcer.announce_completed();
}

void torrent::resume_download()
{
    if (m_seed_mode) leave_seed_mode(seed_mode_exit::failed);
    set_state(torrent_status::downloading);
    if (m_peer_list)
    {
        // Seeds stopped counting as connect candidates while finished; without a recount the
        // torrent sees none and never dials the peers that have what it now wants.
        peer_list_state st = get_peer_list_state();
        m_peer_list->recalculate_connect_candidates(&st);
        update_want_peers();
    }
    set_queue_position(queue_position_t(std::numeric_limits<int>::max()));
    update_activity_times();
    m_completed_time = 0;
    debug_log("*** RESUME_DOWNLOAD");
    send_upload_only();
    update_want_tick();
    update_state_list();
}

void torrent::passed_piece_not_written(piece_index_t piece)
{
    m_file_progress.take_back(m_torrent_file->files(), piece);
    set_need_save_resume(resume_progress_changed);
    if (m_state != torrent_status::finished && m_state != torrent_status::seeding) return;
    // The seeding state alone reads as a seed: the picker tells what is left.
    if (m_picker->num_want_left() > 0)
        resume_download();
    else if (m_state == torrent_status::seeding)
        set_state(torrent_status::finished);
}

} // namespace quillon::aux
