// How a torrent leaves: abort on removal or shut-down, deleting its files, flushing its cache,
// releasing it when the session is destroyed, and removing connections whose removal was deferred.
#include "quillon/aux/torrent.hpp"

#include <algorithm>
#include <exception>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/peer_class.hpp"
#include "quillon/aux/peer_entry_holder.hpp"
#include "quillon/extensions.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/storage_alerts.hpp"
#include "quillon/torrent_alerts.hpp"

namespace quillon::aux {

void torrent::log_to_all_peers(char const* message)
{
    // The first connection answers for all of them whether peer logging is on, which saves asking
    // each one.
    if (!m_connections.empty() && m_connections.front()->should_log(peer_log_alert::info))
        for (auto* c : m_connections) c->peer_log(peer_log_alert::info, peer_log_event::TORRENT, "%s", message);
    debug_log("%s", message);
}

// Takes the torrent out of the session's lists, drops its peers and stops its disk work. With a
// storage, the removal is announced from on_torrent_aborted() once the disk thread is done.
void torrent::abort()
{
    QUILLON_ASSERT_NETWORK_THREAD(m_ses);
    // A second call does nothing, so the alerts and the counter below are not repeated.
    if (m_abort) return;
    m_abort = true;
    m_paused = false;
    update_activity_times();
    // Must be off before remove_queued_peers() runs, which would otherwise take the emptied
    // connection list for the end of a graceful pause and pause the torrent.
    m_graceful_pause_mode = false;
    m_auto_managed = false;
    m_state_subscription = false;
    for (int list = 0; list < session_interface::num_torrent_lists; ++list) update_list(list, false);
    update_want_peers();
    update_want_tick();
    update_want_scrape();
    update_gauge();
    stop_announcing();
    m_ses.set_queue_position(this, queue_position_t(-1));

    if (m_peer_class != peer_class_t{0})
    {
        m_classes.remove_class(m_ses.peer_classes(), m_peer_class);
        // Zero marks the class as released, so it is not removed twice.
        m_peer_class = peer_class_t{0};
    }
    m_inactivity_timer.cancel();
    log_to_all_peers("aborting");
    disconnect_all(errors::make_error_code(errors::torrent_aborted));
    update_want_peers();
    update_want_tick();
    // Disconnected peers can sit in a queue, and this takes them out of m_connections now instead
    // of later.
    remove_queued_peers();

    if (m_storage)
    {
        try
        {
            // The handler holds a shared pointer, which keeps the torrent alive until the disk
            // thread has finished, even if the session has let go of it.
            m_ses.disk_thread().async_stop_torrent(m_storage.index(),
                                                   [self = shared_from_this()] { self->on_torrent_aborted(); });
        }
        catch (std::exception const& e)
        {
            m_storage.reset();
            debug_log("Failed to flush disk cache: %s", e.what());
            if (alerts().should_post<cache_flushed_alert>())
                alerts().emplace_alert<cache_flushed_alert>(alert_origin());
        }
    }
    else
    {
        // With no storage there is nothing to wait for, so both alerts are posted here.
        if (alerts().should_post<cache_flushed_alert>()) alerts().emplace_alert<cache_flushed_alert>(alert_origin());
        alerts().emplace_alert<torrent_removed_alert>(alert_origin(), info_hashes(), m_userdata);
    }

    // The gauge counts a torrent without the filter once.
    if (!m_apply_ip_filter)
    {
        m_ses.stats_counters().inc_stats_counter(counters::non_filter_torrents, -1);
        // Setting the flag along with the decrement keeps this torrent from being subtracted
        // again.
        m_apply_ip_filter = true;
    }
    if (m_rtc_signaling) m_rtc_signaling->close();
}

// The storage is given up only now, after the disk thread has stopped using it, and the removal is
// announced after that.
void torrent::on_torrent_aborted()
{
    m_storage.reset();
    alerts().emplace_alert<torrent_removed_alert>(alert_origin(), info_hashes(), m_userdata);
}

void torrent::remove_queued_peers()
{
    for (auto const& c : m_peers_to_disconnect)
    {
        // The binary search relies on m_connections being sorted by address. A connection already
        // gone from it is still closed with the session.
        auto const it = std::lower_bound(m_connections.begin(), m_connections.end(), c.get());
        if (it != m_connections.end() && *it == c.get()) m_connections.erase(it);
        m_ses.close_connection(c.get());
    }
    m_peers_to_disconnect.clear();
    // The last connection a graceful pause waited for has gone.
    if (m_graceful_pause_mode && m_connections.empty()) set_paused(true);
    update_want_peers();
    update_want_tick();
}

// Returns whether a deletion was started, not whether it succeeded. The result arrives later in
// on_files_deleted(). Peers are disconnected and announcing stops even when there is no storage
// and the answer is false.
bool torrent::delete_files(remove_flags_t options)
{
    log_to_all_peers("deleting files");
    disconnect_all(errors::make_error_code(errors::torrent_removed));
    update_want_peers();
    update_want_tick();
    stop_announcing();
    if (!m_storage) return false;
    m_ses.disk_thread().async_delete_files(
        m_storage.index(), options,
        [self = shared_from_this()](storage_error const& error) { self->on_files_deleted(error); });
    m_deleted = true;
    return true;
}

void torrent::on_files_deleted(storage_error const& error)
{
    try
    {
        if (error)
        {
            // Failure is posted only if someone listens for it, while success is posted
            // regardless.
            if (alerts().should_post<torrent_delete_failed_alert>())
                alerts().emplace_alert<torrent_delete_failed_alert>(alert_origin(), error.ec,
                                                                    m_torrent_file->info_hashes());
        }
        else
            alerts().emplace_alert<torrent_deleted_alert>(alert_origin(), m_torrent_file->info_hashes());
    }
    catch (...)
    {
        handle_exception();
    }
}

// Asks the disk thread to release the files, and the torrent stays alive through the handler until
// on_cache_flushed() has run. Without a storage no alert follows.
void torrent::flush_cache()
{
    if (!m_storage) return;
    m_ses.disk_thread().async_release_files(m_storage.index(),
                                            [self = shared_from_this()] { self->on_cache_flushed(true); });
}

void torrent::on_cache_flushed(bool manually)
{
    try
    {
        if (m_ses.is_aborted()) return;
        // A flush that was asked for is always answered, while any other is reported only to a
        // client that wants the alert.
        if (!manually && !alerts().should_post<cache_flushed_alert>()) return;
        alerts().emplace_alert<cache_flushed_alert>(alert_origin());
    }
    catch (...)
    {
        handle_exception();
    }
}

void torrent::release_on_shutdown()
{
    m_storage.reset();
    // Extensions, and below them the picker, can hold pointers to peer list entries. Extensions
    // drop theirs before the list is cleared, so they are not left pointing at freed entries.
    for (auto const& ext : m_extensions)
        if (auto* holder = dynamic_cast<peer_entry_holder*>(ext.get())) holder->forget_all_peer_entries();
    if (m_peer_list) m_peer_list->clear();
    if (m_picker) m_picker->clear_all_peers();
    m_connections.clear();
    m_our_peer_ids.clear();
    m_peers_to_disconnect.clear();
    // The counts describe the connections just cleared, so they return to zero with them.
    m_num_uploads = 0;
    m_num_connecting = 0;
    m_num_connecting_seeds = 0;
}

} // namespace quillon::aux
