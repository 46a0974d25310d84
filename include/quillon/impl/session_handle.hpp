// The bodies of session_handle's call forms; included where calls are made.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/dispatch.hpp>

#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/sync_call.hpp"
#include "quillon/error_code.hpp"
#include "quillon/session_handle.hpp"

namespace quillon {

template <typename Fun, typename... Args>
void session_handle::async_call(Fun f, Args&&... a) const
{
    auto s = lock_impl();
    // Nothing will run it any more: drop it rather than queue it.
    if (s->loop_finished()) return;
    auto& ios = s->get_context();
    boost::asio::dispatch(ios, [s = std::move(s), f, ... a = std::forward<Args>(a)]() mutable {
        // Queued just as the loop ended: dropped.
        if (s->loop_finished()) return;
        QUILLON_ASSERT_NETWORK_THREAD(*s);
        try
        {
            std::invoke(f, *s, std::move(a)...);
        }
        catch (...)
        {
            s->post_session_error(std::current_exception());
        }
    });
}

template <typename Fun, typename... Args>
void session_handle::sync_call(Fun f, Args&&... a) const
{
    auto s = lock_impl();
    aux::session_impl& ses = *s;
    aux::sync_call_on(ses, std::move(s),
                      [&](aux::session_impl& impl) { std::invoke(f, impl, std::forward<Args>(a)...); });
}

template <typename Fun, typename... Args>
auto session_handle::sync_call_ret(Fun f, Args&&... a) const
{
    std::invoke_result_t<Fun, aux::session_impl&, Args&&...> r{};
    auto s = lock_impl();
    aux::session_impl& ses = *s;
    aux::sync_call_on(ses, std::move(s),
                      [&](aux::session_impl& impl) { r = std::invoke(f, impl, std::forward<Args>(a)...); });
    return r;
}

} // namespace quillon
