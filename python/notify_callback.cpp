// The notify thread of a session: woken by the engine, it calls the Python callable.
#include "notify_callback.hpp"

#include "gil.hpp"

#include "quillon/aux/fork_stamp.hpp"

#include <utility>

namespace quillon::python {

namespace {

// Set on every session's notify thread. A callable there may drop any session, its own or
// another's, whose notify thread may be in its own callable, dropping this one: a teardown there
// waits for no notify thread. Nor does one on the exiting thread once the exit has begun: the
// notify thread may be in a call that CPython ends as it finalises, parked for good.
thread_local bool on_notify_thread = false;

} // namespace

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
    if (on_notify_thread || exiting_here())
        m_thread.detach();
    else
        m_thread.join();
}

void notify_callback::run()
{
    on_notify_thread = true;
    aux::fork_stamp const started;
    std::unique_lock lock(m_mutex);
    for (;;)
    {
        m_wake.wait(lock, [&] { return m_pending || m_stopping; });
        if (m_stopping) return;
        m_pending = false;
        lock.unlock();
        call();
        // A child forked in the callable has this thread only, and no engine to wake it: it ends
        // here, as a Python thread that forked ends its child when its function returns.
        if (started.inherited()) return;
        lock.lock();
    }
}

void notify_callback::call() noexcept
{
    // Once the interpreter exits nothing more is called; the thread waits to be stopped.
    gil_state const locked(gil_state::when_exiting::hold_nothing);
    if (!locked.held() || m_callable == nullptr) return;
    // The callable may replace itself while it runs.
    if (call_python(m_callable, nullptr, python_result::dropped) != 0) PyErr_Clear();
}

} // namespace quillon::python
