// How bindings call the engine: releasing the interpreter lock around calls that may wait, taking
// it back for Python callbacks, and warning before deprecated calls.
#pragma once

#include <boost/python/default_call_policies.hpp>
#include <boost/python/errors.hpp>
#include <boost/python/args.hpp>
#include <boost/python/make_function.hpp>
#include <boost/python/signature.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "interpreter_exit.hpp"
#include "ownership.hpp"
#include "python_error.hpp"

namespace quillon::python {

// Calls fn without the interpreter lock, so that other Python threads (a session's notify thread
// among them) run while the engine waits. The lock is taken back on every way out, exceptions
// included, so translation runs with it; a thread CPython ends there once the interpreter
// finalises parks for good instead (interpreter_exit.hpp).
// fn must not touch any Python object: bindings get their arguments converted before and their
// result converted after, both with the lock held, and fn sees only copies of the arguments made
// before the release (ownership.hpp). Bindings apply it where they are defined, through
// allow_threads; only the session's deleter, the dictionary forms of adding a torrent and
// add_magnet_uri, which do their Python-side part first, and pop_alerts, which keeps its pop lock
// until the batch is wrapped, call it directly. What follows the release in a binding runs no
// Python code but through call_python: a thread may come back from it uncounted once the exit has
// begun.
template <typename F>
struct allow_threading
{
    template <typename... Args>
    auto operator()(Args&&... args) const
    {
        using result = std::invoke_result_t<F const&, released_argument<Args>...>;
        static_assert(!std::is_reference_v<result>, "a result must not refer into a copied argument");
        // Declared first, so destroyed last, once the lock is held again.
        std::tuple<released_argument<Args>...> held{hold_for_release(std::forward<Args>(args))...};
        struct released
        {
            released() noexcept : state(PyEval_SaveThread()) {}
            ~released() { uncounted.take_lock_back(state); }
            released(released const&) = delete;
            released& operator=(released const&) = delete;
            // Set aside before the release, given back with the lock.
            uncounted_while_released uncounted;
            PyThreadState* state;
        } const unlocked;
        return std::apply(fn, std::move(held));
    }

    F fn;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <typename F>
allow_threading(F) -> allow_threading<F>;

// Takes the interpreter lock, on a thread that does not hold it: one that never ran Python or one
// that released it. While the exit has not begun, the thread is counted until the lock is released,
// so that the interpreter does not start finalising under a callback; from then on it takes the
// lock uncounted (what runs under it calls Python code only through call_python), or, with
// when_exiting::hold_nothing, takes nothing. A lock held across it is held through
// unlocked_if_parked.
class gil_state
{
public:
    enum class when_exiting
    {
        take_uncounted,
        hold_nothing,
    };

    explicit gil_state(when_exiting what = when_exiting::take_uncounted) noexcept
        : m_counted(enter_interpreter(newcomer::callback)), m_held(m_counted || what == when_exiting::take_uncounted)
    {
        if (m_held) m_state = ensure_lock();
    }
    ~gil_state()
    {
        if (m_held) PyGILState_Release(m_state);
        if (m_counted) leave_interpreter();
    }
    gil_state(gil_state const&) = delete;
    gil_state& operator=(gil_state const&) = delete;

    bool held() const noexcept { return m_held; }

private:
    bool m_counted;
    bool m_held;
    PyGILState_STATE m_state{};
};

// The warning text of a deprecated binding.
struct deprecation
{
    // "<name>() is deprecated"
    static deprecation of(char const* name) { return {std::string(name) + "() is deprecated"}; }

    std::string message;
};

// A deprecated binding's callable. It runs once the binding runtime has converted every argument,
// with the lock held, so a conversion failure ends the call before any warning. The warning is
// attributed to the Python caller's line; when the host turns warnings into errors, fn is not
// called and the caller gets that exception.
template <typename F>
struct deprecated_fun
{
    template <typename... Args>
    decltype(auto) operator()(Args&&... args) const
    {
        warn_deprecated(warning.message.c_str());
        return std::invoke(fn, std::forward<Args>(args)...);
    }

    F fn;
    deprecation warning;
};

namespace detail {

// callable registered with the Python signature of fn (for a member function the object first).
template <typename Callable, typename F, typename... Keywords>
boost::python::object bind_as(Callable callable, F fn, Keywords const&... keywords)
{
    return boost::python::make_function(std::move(callable), boost::python::default_call_policies(), keywords...,
                                        boost::python::detail::get_signature(fn));
}

} // namespace detail

// The Python callable of fn run through allow_threading: the one way a binding releases the lock.
template <typename F>
boost::python::object allow_threads(F fn)
{
    return detail::bind_as(allow_threading<F>{fn}, fn);
}

// The same with keyword names and defaults.
template <typename F, std::size_t N>
boost::python::object allow_threads(F fn, boost::python::detail::keywords<N> const& keywords)
{
    return detail::bind_as(allow_threading<F>{fn}, fn, keywords);
}

// A deprecated engine call that may wait for the network thread: it warns with the lock held, then
// releases the lock for the call.
template <typename F>
boost::python::object allow_threads(F fn, deprecation warning)
{
    return detail::bind_as(deprecated_fun<allow_threading<F>>{{fn}, std::move(warning)}, fn);
}

template <typename F, std::size_t N>
boost::python::object allow_threads(F fn, boost::python::detail::keywords<N> const& keywords, deprecation warning)
{
    return detail::bind_as(deprecated_fun<allow_threading<F>>{{fn}, std::move(warning)}, fn, keywords);
}

template <typename F>
boost::python::object deprecated_allow_threads(char const* name, F fn)
{
    return allow_threads(fn, deprecation::of(name));
}

// fn warning first, called with the lock held.
template <typename F>
boost::python::object deprecated(deprecation warning, F fn)
{
    return detail::bind_as(deprecated_fun<F>{fn, std::move(warning)}, fn);
}

// The same warning "<name>() is deprecated".
template <typename F>
boost::python::object deprecated(char const* name, F fn)
{
    return deprecated(deprecation::of(name), fn);
}

template <typename F, std::size_t N>
boost::python::object deprecated(char const* name, F fn, boost::python::detail::keywords<N> const& keywords)
{
    return detail::bind_as(deprecated_fun<F>{fn, deprecation::of(name)}, fn, keywords);
}

} // namespace quillon::python
