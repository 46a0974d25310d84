// Pausing and resuming a torrent (by its user, the session, the auto-manager or an error), graceful
// pausing, auto-management and the queue position.
#include "quillon/aux/torrent.hpp"
#include "quillon/extensions.hpp"

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/torrent_alerts.hpp"

namespace quillon::aux {

// Turns pause and resume requests into one effective state and does the work of each change.
// m_paused holds the torrent's own pause and m_session_paused the session's; their setters compare
// is_paused() before and after, so that work runs only when the outcome changed. do_pause()
// switches the three announce flags off and lets connections go, at once or gracefully.
// do_resume() switches the flags on again, then restarts checking or announcing. The remaining
// methods change auto-management and the queue position.
void torrent::pause(pause_flags_t flags)
{
    if (!m_paused) set_need_save_resume(resume_state_changed);
    set_paused(true, flags);
}

void torrent::resume()
{
    // Being unpaused is not enough to stop here: with one of the announce flags off, do_resume()
    // still has to run to set it again.
    if (!m_paused && m_announce_to_dht && m_announcer.announces_to_trackers() && m_announce_to_lsd) return;
    m_paused = false;
    // While the session is paused the torrent stays paused, so connections still finishing under a
    // graceful pause keep that mode.
    if (!m_session_paused) m_graceful_pause_mode = false;
    update_gauge();
    set_need_save_resume(resume_state_changed);
    do_resume();
}

void torrent::set_paused(bool b, pause_flags_t flags)
{
    // Without peers there is nothing to wait for.
    if (num_peers() == 0) flags &= ~graceful_pause;
    if (b == m_paused)
    {
        // Asked again without grace: the connections still waiting go too.
        if (m_paused && m_graceful_pause_mode && !(flags & graceful_pause))
        {
            m_graceful_pause_mode = false;
            update_gauge();
            do_pause();
        }
        return;
    }
    bool const was_paused = is_paused();
    m_paused = b;
    // A torrent already held by a session pause ends here: m_paused is recorded, but there is
    // nothing left to stop or start.
    if (was_paused == is_paused()) return;
    m_graceful_pause_mode = bool(flags & graceful_pause);
    if (b)
        do_pause();
    else
        do_resume();
}

void torrent::set_session_paused(bool b)
{
    if (b == m_session_paused) return;
    bool const was_paused = is_paused();
    m_session_paused = b;
    if (was_paused == is_paused()) return;
    if (b)
        do_pause();
    else
        do_resume();
}

void torrent::disconnect_all(error_code const& ec)
{
    // Disconnecting takes a connection out of m_connections: walk a copy.
    auto const connections = m_connections;
    for (auto* c : connections) c->disconnect(ec, operation_t::bittorrent, disconnect_severity::normal);
}

void torrent::do_pause()
{
    if (!is_paused()) return;
    update_activity_times();
    if (m_pending_active_change) m_inactivity_timer.cancel();
    // A plugin that takes the pause over has paused the torrent its own way.
    for (auto const& ext : m_extensions)
        if (ext->on_pause()) return;

    m_connect_boost_counter = settings().get_int(settings_pack::torrent_connect_boost);
    m_inactive = false;
    update_state_list();
    update_want_tick();
    m_announce_to_dht = false;
    m_announcer.set_announce_to_trackers(false);
    m_announce_to_lsd = false;

    state_updated();
    update_want_peers();
    update_want_scrape();
    update_gauge();
    update_state_list();
    log_to_all_peers("pausing");

    error_code const paused = errors::make_error_code(errors::torrent_paused);
    if (m_state == torrent_status::checking_files)
    {
        // While a hash job is out, its completion reports the pause.
        if (m_num_checked_pieces == m_checking_piece && alerts().should_post<torrent_paused_alert>())
            alerts().emplace_alert<torrent_paused_alert>(alert_origin());
        // Every connection goes now: nothing is left to wait for, and the pause is reported once.
        m_graceful_pause_mode = false;
        // stop_announcing() is not reached from here; do_resume() likewise leaves before
        // start_announcing() while files are being checked.
        disconnect_all(paused);
        update_want_peers();
        update_want_tick();
        return;
    }

    // A peer with requests outstanding stays connected: its request queue is cleared and it is
    // choked, so what is in flight can end without new work. Peers with nothing outstanding are
    // disconnected now. This branch posts no torrent_paused_alert.
    if (m_graceful_pause_mode)
    {
        auto const connections = m_connections;
        for (auto* c : connections)
        {
            if (c->is_disconnecting()) continue;
            if (c->download_queue_size() > 0)
            {
                if (c->should_log(peer_log_alert::info))
                    c->peer_log(peer_log_alert::info, peer_log_event::GRACEFUL_PAUSE, "torrent graceful paused");
                c->clear_request_queue();
                c->choke_this_peer();
                continue;
            }
            if (c->should_log(peer_log_alert::info))
                c->peer_log(peer_log_alert::info, peer_log_event::GRACEFUL_PAUSE, "torrent_paused");
            c->disconnect(paused, operation_t::bittorrent, disconnect_severity::normal);
        }
    }
    else
    {
        if (m_storage)
        {
            // The alert waits for the disk thread's callback, and the captured shared pointer
            // keeps the torrent alive until then.
            m_ses.disk_thread().async_stop_torrent(m_storage.index(),
                                                   [self = shared_from_this()] { self->on_torrent_paused(); });
        }
        else if (alerts().should_post<torrent_paused_alert>())
            alerts().emplace_alert<torrent_paused_alert>(alert_origin());
        disconnect_all(paused);
        update_want_peers();
        update_want_tick();
    }
    stop_announcing();
}

void torrent::on_torrent_paused()
{
    try
    {
        if (alerts().should_post<torrent_paused_alert>()) alerts().emplace_alert<torrent_paused_alert>(alert_origin());
    }
    catch (...)
    {
        handle_exception();
    }
}

void torrent::do_resume()
{
    // Lifting one of two pauses is not enough: after resume() during a session pause, is_paused()
    // still holds and only the tick need is refreshed.
    if (is_paused())
    {
        update_want_tick();
        return;
    }
    update_activity_times();
    // As in do_pause(), the first extension to return true ends the call: later ones are not
    // asked, no alert is posted and the announce flags stay as they are.
    for (auto const& ext : m_extensions)
        if (ext->on_resume()) return;
    if (alerts().should_post<torrent_resumed_alert>()) alerts().emplace_alert<torrent_resumed_alert>(alert_origin());
    m_announce_to_dht = true;
    m_announcer.set_announce_to_trackers(true);
    m_announce_to_lsd = true;
    clear_error();
    if (m_state == torrent_status::checking_files && m_auto_managed) m_ses.trigger_auto_manage();
    if (should_check_files()) start_checking();
    state_updated();
    update_want_peers();
    update_want_tick();
    update_want_scrape();
    update_gauge();
    if (m_state == torrent_status::checking_files) return;
    start_announcing();
    connect_boost_candidates();
}

void torrent::set_auto_managed(bool a)
{
    if (a == m_auto_managed) return;
    // Taken before m_auto_managed changes, because checking is started only if this change is what
    // makes should_check_files() true.
    bool const could_check = should_check_files();
    m_auto_managed = a;
    update_gauge();
    update_want_scrape();
    update_state_list();
    state_updated();
    set_need_save_resume(resume_config_changed);
    m_ses.trigger_auto_manage();
    if (!could_check && should_check_files()) start_checking();
}

void torrent::set_queue_position(queue_position_t p)
{
    // A finished or aborting torrent has no place in the queue: -1 is the one position it accepts.
    if ((m_abort || is_finished()) && p != queue_position_t(-1)) return;
    if (p == m_queue_position) return;
    state_updated();
    m_ses.set_queue_position(this, p);
}

// Position 3 asks for 2; position 0 asks for 0 again, which set_queue_position() drops as no
// change.
void torrent::queue_up()
{
    if (m_abort || is_finished()) return;
    int const q = static_cast<int>(m_queue_position);
    set_queue_position(queue_position_t(q == 0 ? 0 : q - 1));
}

void torrent::queue_down() { set_queue_position(queue_position_t(static_cast<int>(m_queue_position) + 1)); }

void torrent::set_stop_when_ready(bool b)
{
    m_stop_when_ready = b;
    if (b && is_downloading_state(m_state))
    {
        debug_log("stop_when_ready triggered");
        // Auto-management goes off before the pause, otherwise the auto-manager could resume the
        // torrent. The flag is then cleared, so the stop happens once; in other states it stays
        // set for later.
        set_auto_managed(false);
        pause();
        m_stop_when_ready = false;
    }
}

} // namespace quillon::aux
