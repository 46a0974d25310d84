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
    if (s->loop_finished()) throw_error(errors::invalid_session_handle);
    bool done = false;
    std::exception_ptr ex;
    // Holds its own reference: a handler left queued behind the end of the loop may be run or
    // destroyed after the caller has given up, and then touches nothing of the caller's.
    boost::asio::dispatch(s->get_context(), [&done, &ex, &a..., s, f] {
        if (s->loop_finished()) return;
        try
        {
            std::invoke(f, *s, std::forward<Args>(a)...);
        }
        catch (...)
        {
            ex = std::current_exception();
        }
        aux::sync_call_done(done, *s);
    });
    aux::sync_call_wait(done, *s);
    if (ex) std::rethrow_exception(ex);
}

template <typename Fun, typename... Args>
auto session_handle::sync_call_ret(Fun f, Args&&... a) const
{
    using ret_type = std::invoke_result_t<Fun, aux::session_impl&, Args&&...>;
    auto s = lock_impl();
    if (s->loop_finished()) throw_error(errors::invalid_session_handle);
    bool done = false;
    std::exception_ptr ex;
    ret_type r{};
    boost::asio::dispatch(s->get_context(), [&done, &ex, &r, &a..., s, f] {
        if (s->loop_finished()) return;
        try
        {
            r = std::invoke(f, *s, std::forward<Args>(a)...);
        }
        catch (...)
        {
            ex = std::current_exception();
        }
        aux::sync_call_done(done, *s);
    });
    aux::sync_call_wait(done, *s);
    if (ex) std::rethrow_exception(ex);
    return r;
}

} // namespace quillon
