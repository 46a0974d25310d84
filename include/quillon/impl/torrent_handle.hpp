// The bodies of torrent_handle's call forms; included where calls are made.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/dispatch.hpp>

#include "quillon/aux/posted_failure.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/sync_call.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/torrent_handle.hpp"

namespace quillon {

namespace aux {

// The torrent a call runs on and the session whose loop runs it; throws
// errors::invalid_torrent_handle when the torrent is gone.
inline std::pair<std::shared_ptr<torrent>, session_interface*> call_target(std::weak_ptr<torrent> const& w)
{
    auto t = w.lock();
    if (!t) torrent_handle::throw_invalid_handle();
    session_interface* s = &t->session();
    return {std::move(t), s};
}

} // namespace aux

template <typename Fun, typename... Args>
void torrent_handle::async_call(Fun f, Args&&... a) const
{
    auto [t, s] = aux::call_target(m_torrent);
    // Nothing will run it any more: drop it rather than queue it.
    if (s->loop_finished()) return;
    // The record keeps the torrent alive until it has run, even past its removal.
    boost::asio::dispatch(s->get_context(), [t = std::move(t), s = s, f, ... a = std::forward<Args>(a)]() mutable {
        QUILLON_ASSERT_NETWORK_THREAD(*s);
        try
        {
            std::invoke(f, *t, std::move(a)...);
        }
        catch (...)
        {
            aux::post_failure<torrent_error_alert>(s->alerts(), std::current_exception(), t->alert_origin());
        }
    });
}

template <typename Fun, typename... Args>
void torrent_handle::sync_call(Fun f, Args&&... a) const
{
    auto [t, s] = aux::call_target(m_torrent);
    aux::sync_call_on(*s, std::move(t), [&](aux::torrent& tor) { std::invoke(f, tor, std::forward<Args>(a)...); });
}

template <typename Ret, typename Fun, typename... Args>
Ret torrent_handle::sync_call_ret(Ret def, Fun f, Args&&... a) const
{
    auto [t, s] = aux::call_target(m_torrent);
    Ret r = std::move(def);
    aux::sync_call_on(*s, std::move(t), [&](aux::torrent& tor) { r = std::invoke(f, tor, std::forward<Args>(a)...); });
    return r;
}

} // namespace quillon
