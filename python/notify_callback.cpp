// The notify thread of a session: woken by the engine, it calls the Python callable.
#include "notify_callback.hpp"

#include "gil.hpp"

#include <utility>

namespace quillon::python {

void notify_callback::set_callable(PyObject* callable)
{
    if (callable != nullptr && !m_thread.joinable())
        m_thread = std::thread([self = shared_from_this()] { self->run(); });
    Py_XINCREF(callable);
    Py_XDECREF(std::exchange(m_callable, callable));
}

std::function<void()> notify_callback::engine_function()
{
    return [self = shared_from_this()] { self->notify(); };
}

void notify_callback::notify()
{
    {
        std::lock_guard const lock(m_mutex);
        m_pending = true;
    }
    m_wake.notify_one();
}

void notify_callback::stop()
{
    {
        std::lock_guard const lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (!m_thread.joinable()) return;
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

void notify_callback::run()
{
    std::unique_lock lock(m_mutex);
    for (;;)
    {
        m_wake.wait(lock, [&] { return m_pending || m_stopping; });
        if (m_stopping) return;
        m_pending = false;
        lock.unlock();
        call();
        lock.lock();
    }
}

void notify_callback::call() noexcept
{
    // Once the interpreter exits nothing more is called; the thread waits to be stopped.
    gil_state const locked(when_exiting::refuse);
    if (!locked.held() || m_callable == nullptr) return;
    // The callable may replace itself while it runs.
    PyObject* const callable = m_callable;
    Py_INCREF(callable);
    if (PyObject* result = PyObject_CallNoArgs(callable))
        Py_DECREF(result);
    else
        PyErr_Clear();
    Py_DECREF(callable);
}

} // namespace quillon::python
