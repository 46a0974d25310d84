// The alert notify function handed to the engine: calls a Python callable from any thread.
#pragma once

#include <boost/python/object_fwd.hpp>

#include <Python.h>

namespace quillon::python {

// Holds one reference to the callable. Copies, calls and destruction may happen on any thread,
// with or without the interpreter lock: each takes it for itself.
// Once the interpreter is finalising, taking the lock would end or stall the engine's thread, so
// the wrapper then calls nothing and leaks its reference instead of dropping it.
class notify_callback_wrapper
{
public:
    explicit notify_callback_wrapper(boost::python::object const& callable);
    notify_callback_wrapper(notify_callback_wrapper const& other) noexcept;
    notify_callback_wrapper(notify_callback_wrapper&& other) noexcept;
    notify_callback_wrapper& operator=(notify_callback_wrapper const&) = delete;
    notify_callback_wrapper& operator=(notify_callback_wrapper&&) = delete;
    ~notify_callback_wrapper();

    // Calls the callable with no arguments; what it returns or raises is dropped, so the caller's
    // thread state is left with no error set.
    void operator()() const noexcept;

private:
    PyObject* m_callable;
};

// True on a thread while it runs a notify callable: the engine may hold its alert mutex there.
bool inside_alert_notify() noexcept;

} // namespace quillon::python
