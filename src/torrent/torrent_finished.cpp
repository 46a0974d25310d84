// A torrent that has everything it wants: finished, and seeding once it has every piece.
#include "quillon/aux/torrent.hpp"

#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/time.hpp"

namespace quillon::aux {

void torrent::become_finished()
{
    update_want_tick();
    update_state_list();
    set_state(torrent_status::finished);
    set_queue_position(queue_position_t(-1));
    update_activity_times();

    if (is_seed())
    {
        release_picker_if_seed();
        set_state(torrent_status::seeding);
        update_activity_times();
        // TODO(issue 32): trackers that have not heard "completed" are announced to now.
    }
    send_upload_only();
    state_updated();
    if (m_completed_time == 0) m_completed_time = posix_time_now();
    // TODO(issue 32): with close_redundant_connections, connections to seeds and upload-only peers close.
    if (m_abort) return;
    update_want_peers();
    if (m_storage)
    {
        m_ses.disk_thread().async_release_files(m_storage.index(),
                                                [self = shared_from_this()] { self->on_cache_flushed(false); });
        m_ses.deferred_submit_jobs();
    }
    if (m_auto_managed) m_ses.trigger_auto_manage();
}

} // namespace quillon::aux
