// A session's Python notify callable and the thread of the binding's own that calls it.
#pragma once

#include <Python.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quillon::python {

// The engine calls its notify function on the thread that posts an alert, under the alert mutex,
// in the middle of its own work. A Python callable run there could change the lists the engine is
// walking, call itself again from inside the engine, or drop the session on the network thread,
// which would then join itself. So the function the engine gets only marks a notification pending
// and wakes this object's thread, which takes the interpreter lock and calls the callable: what
// the callable asks of the engine is queued behind the engine's work, as from any host thread.
// Notifications that come while the callable runs make one more call, so none is lost.
class notify_callback : public std::enable_shared_from_this<notify_callback>
{
public:
    notify_callback() = default;
    notify_callback(notify_callback const&) = delete;
    notify_callback& operator=(notify_callback const&) = delete;

    // Holds a reference to callable (none when null) in place of the previous one, and starts the
    // thread on first use. Called with the interpreter lock held.
    void set_callable(PyObject* callable);

    // The notify function for the engine; it never touches Python.
    std::function<void()> engine_function();

    // Ends the thread, with the interpreter lock released: joins it, or, called on a notify thread
    // (a callable that dropped this session or another) or on the exiting thread once the exit
    // has begun, lets it end once its callable has returned, since that callable may be waiting
    // for this one, or be parked for good.
    void stop();

private:
    void notify();
    void run();
    // Calls the callable once, if there is one and the interpreter is not exiting.
    void call() noexcept;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_pending = false;
    bool m_stopping = false;
    std::thread m_thread;
    // Read and written with the interpreter lock held.
    PyObject* m_callable = nullptr;
};

} // namespace quillon::python
