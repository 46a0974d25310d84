// The alert notify wrapper: reference handling and calls under the GIL-state API.
#include "notify_callback.hpp"

#include "gil.hpp"

#include <boost/python/object.hpp>

namespace quillon::python {

namespace {

thread_local int notify_depth = 0;

} // namespace

bool inside_alert_notify() noexcept { return notify_depth > 0; }

notify_callback_wrapper::notify_callback_wrapper(boost::python::object const& callable) : m_callable(callable.ptr())
{
    Py_INCREF(m_callable);
}

// The engine copies the function on threads that may not hold the interpreter lock.
notify_callback_wrapper::notify_callback_wrapper(notify_callback_wrapper const& other) noexcept
    : m_callable(Py_IsFinalizing() ? nullptr : other.m_callable)
{
    if (m_callable == nullptr) return;
    gil_state const lock;
    Py_INCREF(m_callable);
}

notify_callback_wrapper::notify_callback_wrapper(notify_callback_wrapper&& other) noexcept
    : m_callable(other.m_callable)
{
    other.m_callable = nullptr;
}

notify_callback_wrapper::~notify_callback_wrapper()
{
    if (m_callable == nullptr || Py_IsFinalizing()) return;
    gil_state const lock;
    Py_DECREF(m_callable);
}

void notify_callback_wrapper::operator()() const noexcept
{
    if (m_callable == nullptr || Py_IsFinalizing()) return;
    gil_state const lock;
    ++notify_depth;
    if (PyObject* result = PyObject_CallNoArgs(m_callable))
        Py_DECREF(result);
    else
        PyErr_Clear();
    --notify_depth;
}

} // namespace quillon::python
