// The waiting half of a synchronous call to the network thread, shared by session and torrent handles.
#pragma once

#include <mutex>

#include "quillon/aux/session_interface.hpp"
#include "quillon/error_code.hpp"

namespace quillon::aux {

// Blocks until `done` is set or the network thread's loop has finished; the latter throws
// errors::invalid_session_handle, as the call can no longer run.
inline void sync_call_wait(bool const& done, session_interface& s)
{
    std::unique_lock<std::mutex> lock(s.sync_mutex());
    s.sync_cond().wait(lock, [&] { return done || s.loop_finished(); });
    if (!done) throw_error(errors::invalid_session_handle);
}

// Sets `done` and wakes every waiter; each rechecks its own flag.
inline void sync_call_done(bool& done, session_interface& s)
{
    std::lock_guard<std::mutex> lock(s.sync_mutex());
    done = true;
    s.sync_cond().notify_all();
}

} // namespace quillon::aux
