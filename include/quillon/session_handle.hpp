// The public face of a session: a weak reference whose operations run on the network thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "quillon/peer_class.hpp"

namespace quillon {

class alert;

namespace aux {
class session_impl;
}

class session_handle
{
public:
    session_handle() = default;
    explicit session_handle(std::weak_ptr<aux::session_impl> impl) : m_impl(std::move(impl)) {}

    // The built-in peer classes, made in this order at start-up.
    static constexpr peer_class_t global_peer_class_id = 0;
    static constexpr peer_class_t tcp_peer_class_id = 1;
    static constexpr peer_class_t local_peer_class_id = 2;

    // True while the session lives.
    bool is_valid() const noexcept { return !m_impl.expired(); }

    // Every operation below throws system_error with errors::invalid_session_handle once the
    // session is gone.

    void pause();
    void resume();
    bool is_paused() const;

    // The alerts of the current generation, in posting order; the pointers stay valid until the
    // next call. Runs on the calling thread and never waits for the network thread.
    void pop_alerts(std::vector<alert*>* alerts);
    // Called on the posting thread whenever the queue gets its first alert; empty removes it.
    void set_alert_notify(std::function<void()> const& fun);

    // The three ways a call reaches the network thread. `f` is invoked with the session_impl
    // first (a member pointer or any callable), then the arguments. Made on the network thread,
    // every form runs `f` at once; otherwise it is queued.
    //
    // Returns at once; an exception from `f` becomes a session_error_alert.
    template <typename Fun, typename... Args>
    void async_call(Fun f, Args&&... a) const;
    // Returns once `f` has run; its exception is rethrown here.
    template <typename Fun, typename... Args>
    void sync_call(Fun f, Args&&... a) const;
    // As sync_call, returning what `f` returns.
    template <typename Fun, typename... Args>
    auto sync_call_ret(Fun f, Args&&... a) const;
    // Bodies: quillon/impl/session_handle.hpp.

protected:
    // Throws errors::invalid_session_handle when the session is gone.
    std::shared_ptr<aux::session_impl> lock_impl() const;

    std::weak_ptr<aux::session_impl> m_impl;
};

} // namespace quillon
