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
#include <utility>

namespace quillon::python {

// Calls fn without the interpreter lock. The engine's network thread takes that lock to call a
// Python notify function, so a caller that waited for that thread while holding it would hang
// both. The lock is taken back on every way out, exceptions included, so translation runs with it.
// fn must not touch any Python object: bindings get their arguments converted before and their
// result converted after, both with the lock held. Bindings apply it where they are defined, through
// allow_threads; only the session's deleter and the silencing of sessions at exit, which do their
// Python-side part first, call it directly.
template <typename F>
struct allow_threading
{
    template <typename... Args>
    decltype(auto) operator()(Args&&... args) const
    {
        struct released
        {
            released() noexcept : state(PyEval_SaveThread()) {}
            ~released() { PyEval_RestoreThread(state); }
            released(released const&) = delete;
            released& operator=(released const&) = delete;
            PyThreadState* state;
        } const unlocked;
        return std::invoke(fn, std::forward<Args>(args)...);
    }

    F fn;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <typename F>
allow_threading(F) -> allow_threading<F>;

// Takes the interpreter lock on any thread, one that never ran Python or one that released it, for
// a Python callback reached from engine code.
class gil_state
{
public:
    gil_state() noexcept : m_state(PyGILState_Ensure()) {}
    ~gil_state() { PyGILState_Release(m_state); }
    gil_state(gil_state const&) = delete;
    gil_state& operator=(gil_state const&) = delete;

private:
    PyGILState_STATE m_state;
};

// A call policy issuing a DeprecationWarning attributed to the Python caller's line, after the
// overload is chosen and before any argument is converted or anything is called. When the host turns
// warnings into errors, the call fails with that exception.
struct deprecation : boost::python::default_call_policies
{
    explicit deprecation(std::string text) : message(std::move(text)) {}

    // "<name>() is deprecated"
    static deprecation of(char const* name) { return deprecation(std::string(name) + "() is deprecated"); }

    template <typename ArgumentPackage>
    bool precall(ArgumentPackage const&) const
    {
        return PyErr_WarnEx(PyExc_DeprecationWarning, message.c_str(), 1) != -1;
    }

    std::string message;
};

// The Python callable of fn run through allow_threading, with the signature of fn (for a member
// function the object comes first): the one way a binding releases the lock.
template <typename F, typename Policies = boost::python::default_call_policies>
boost::python::object allow_threads(F fn, Policies const& policies = {})
{
    return boost::python::make_function(allow_threading<F>{fn}, policies, boost::python::detail::get_signature(fn));
}

// The same with keyword names and defaults.
template <typename F, std::size_t N, typename Policies = boost::python::default_call_policies>
boost::python::object allow_threads(F fn, boost::python::detail::keywords<N> const& keywords,
                                    Policies const& policies = {})
{
    return boost::python::make_function(allow_threading<F>{fn}, policies, keywords,
                                        boost::python::detail::get_signature(fn));
}

// fn warning "<name>() is deprecated" first, called with the lock held.
template <typename F>
boost::python::object deprecated(char const* name, F fn)
{
    return boost::python::make_function(fn, deprecation::of(name));
}

template <typename F, std::size_t N>
boost::python::object deprecated(char const* name, F fn, boost::python::detail::keywords<N> const& keywords)
{
    return boost::python::make_function(fn, deprecation::of(name), keywords);
}

// The form for a deprecated engine call that may wait for the network thread: it warns with the
// lock held, then releases the lock for the call.
template <typename F>
boost::python::object deprecated_allow_threads(char const* name, F fn)
{
    return allow_threads(fn, deprecation::of(name));
}

} // namespace quillon::python
