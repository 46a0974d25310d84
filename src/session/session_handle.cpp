// The session handle's own operations.
#include "quillon/impl/session_handle.hpp"

namespace quillon {

// Gives the host access to a session it does not own: the weak pointer is locked for each call,
// and invalid_session_handle is thrown once the session is gone. Pause and resume are passed on
// asynchronously, while is_paused returns an answer. The alert functions reach the alert manager
// directly.
std::shared_ptr<aux::session_impl> session_handle::lock_impl() const
{
    auto s = m_impl.lock();
    if (!s) throw_error(errors::invalid_session_handle);
    return s;
}

std::shared_ptr<aux::session_impl> session_handle::lock_impl_here() const
{
    auto s = lock_impl();
    // An inherited session is refused with the same error as one that no longer exists.
    if (s->inherited()) throw_error(errors::invalid_session_handle);
    return s;
}

void session_handle::pause() { async_call(&aux::session_impl::pause); }

void session_handle::resume() { async_call(&aux::session_impl::resume); }

bool session_handle::is_paused() const { return sync_call_ret(&aux::session_impl::is_paused); }

void session_handle::pop_alerts(std::vector<alert*>* alerts) { lock_impl_here()->alerts().get_all(*alerts); }

void session_handle::set_alert_notify(std::function<void()> const& fun)
{
    lock_impl_here()->alerts().set_notify_function(fun);
}

} // namespace quillon
