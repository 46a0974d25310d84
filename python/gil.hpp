// How bindings call the engine: releasing the interpreter lock around calls that may wait, and
// warning before deprecated calls.
#pragma once

#include <boost/python/default_call_policies.hpp>
#include <boost/python/errors.hpp>
#include <boost/python/args.hpp>
#include <boost/python/make_function.hpp>
#include <boost/python/signature.hpp>

#include "python_error.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace quillon::python {

// Releases the interpreter lock for its lifetime; the lock is taken back on every way out,
// exceptions included, so translation always runs with it held.
class allow_threading_guard
{
public:
    allow_threading_guard() noexcept : m_state(PyEval_SaveThread()) {}
    ~allow_threading_guard() { PyEval_RestoreThread(m_state); }
    allow_threading_guard(allow_threading_guard const&) = delete;
    allow_threading_guard& operator=(allow_threading_guard const&) = delete;

private:
    PyThreadState* m_state;
};

// What fn returns, called without the interpreter lock: engine values taken before the lock is
// taken back to convert them. fn must not touch any Python object.
template <typename F>
auto without_gil(F const& fn)
{
    allow_threading_guard const guard;
    return fn();
}

// Calls fn with the arguments already converted, without the interpreter lock. fn must not touch
// any Python object.
template <typename F>
struct allow_threading
{
    template <typename... Args>
    decltype(auto) operator()(Args&&... args) const
    {
        allow_threading_guard const guard;
        return std::invoke(fn, std::forward<Args>(args)...);
    }

    F fn;
};

// Warns "<name>() is deprecated", then calls fn (with the lock held).
template <typename F>
struct deprecated_fun
{
    template <typename... Args>
    decltype(auto) operator()(Args&&... args) const
    {
        warn_deprecated((std::string(name) + "() is deprecated").c_str());
        return std::invoke(fn, std::forward<Args>(args)...);
    }

    F fn;
    char const* name;
};

// Python callables of the wrappers above, with the signature of the engine callable they wrap
// (for a member function the object comes first).
template <typename F, typename Policies = boost::python::default_call_policies>
boost::python::object allow_threads(F fn, Policies policies = {})
{
    return boost::python::make_function(allow_threading<F>{fn}, policies, boost::python::detail::get_signature(fn));
}

// The same with keyword names and defaults.
template <typename F, std::size_t N>
boost::python::object allow_threads(F fn, boost::python::detail::keywords<N> const& keywords)
{
    return boost::python::make_function(allow_threading<F>{fn}, boost::python::default_call_policies(), keywords,
                                        boost::python::detail::get_signature(fn));
}

template <typename F, typename Policies = boost::python::default_call_policies>
boost::python::object deprecated(char const* name, F fn, Policies policies = {})
{
    return boost::python::make_function(deprecated_fun<F>{fn, name}, policies,
                                        boost::python::detail::get_signature(fn));
}

// The same with keyword names and defaults.
template <typename F, std::size_t N>
boost::python::object deprecated(char const* name, F fn, boost::python::detail::keywords<N> const& keywords)
{
    return boost::python::make_function(deprecated_fun<F>{fn, name}, boost::python::default_call_policies(), keywords,
                                        boost::python::detail::get_signature(fn));
}

// The form for a deprecated engine call that may wait for the network thread: it warns with the
// lock held, then releases the lock for the call, since that thread may need the lock to deliver
// the alert notification.
template <typename F, typename Policies = boost::python::default_call_policies>
boost::python::object deprecated_allow_threads(char const* name, F fn, Policies policies = {})
{
    return boost::python::make_function(deprecated_fun<allow_threading<F>>{{fn}, name}, policies,
                                        boost::python::detail::get_signature(fn));
}

} // namespace quillon::python
