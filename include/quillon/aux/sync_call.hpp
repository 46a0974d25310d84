// The waiting half of a synchronous call to the network thread, shared by session and torrent handles.
#pragma once

#include <exception>
#include <memory>
#include <mutex>

#include <boost/asio/dispatch.hpp>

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

// Runs `run(*owner)` on the network thread of `s` and waits for it; an exception it throws is rethrown
// here. The handler holds `owner` (which keeps `s` alive): one left queued behind the end of the loop
// may be run or destroyed after the caller has given up, and then touches nothing of the caller's.
template <typename Session, typename Owner, typename Run>
void sync_call_on(Session& s, std::shared_ptr<Owner> owner, Run run)
{
    if (s.loop_finished()) throw_error(errors::invalid_session_handle);
    bool done = false;
    std::exception_ptr ex;
    boost::asio::dispatch(s.get_context(), [&done, &ex, &s, owner = std::move(owner), run] {
        if (s.loop_finished()) return;
        QUILLON_ASSERT_NETWORK_THREAD(s);
        try
        {
            run(*owner);
        }
        catch (...)
        {
            ex = std::current_exception();
        }
        sync_call_done(done, s);
    });
    sync_call_wait(done, s);
    if (ex) std::rethrow_exception(ex);
}

} // namespace quillon::aux
