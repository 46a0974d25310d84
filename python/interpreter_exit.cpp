// The door every thread passes before it takes the interpreter lock, and the exit handler that
// shuts it.
#include "interpreter_exit.hpp"

#include <Python.h>

#include <boost/python/import.hpp>
#include <boost/python/make_function.hpp>

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace quillon::python {

namespace {

struct exit_door
{
    std::mutex mutex;
    // Signalled as counted threads leave, once the exit has begun.
    std::condition_variable left;
    bool exiting = false;
    std::thread::id exiting_thread;
    // Counts of every thread, added up.
    int counted = 0;
};

// Never destroyed: parked threads still hold it while the process ends.
exit_door& door()
{
    static auto* const instance = new exit_door;
    return *instance;
}

// How many times the calling thread is counted in door().counted.
thread_local int counted_here = 0;

// Runs from the atexit module with the lock held, before CPython sets its finalising flag (the
// atexit callbacks run first in Py_FinalizeEx), and so before any thread can be ended for taking
// the lock.
void begin_exit()
{
    exit_door& d = door();
    {
        std::lock_guard const lock(d.mutex);
        d.exiting = true;
        d.exiting_thread = std::this_thread::get_id();
    }
    // The counted threads need the lock to get to the end of their count.
    PyThreadState* const state = PyEval_SaveThread();
    {
        std::unique_lock lock(d.mutex);
        d.left.wait(lock, [&] { return d.counted == counted_here; });
    }
    PyEval_RestoreThread(state);
}

// The door's state is consistent across fork(): no thread holds its mutex at that moment, and a
// child counts only the thread that forked, the one thread it has. Its condition variable may
// have had waiters in the parent, which the child has not: it starts afresh.
void lock_before_fork() noexcept { door().mutex.lock(); }
void unlock_in_parent() noexcept { door().mutex.unlock(); }
void reset_in_child() noexcept
{
    exit_door& d = door();
    d.counted = counted_here;
    new (&d.left) std::condition_variable;
    d.mutex.unlock();
}

} // namespace

bool enter_interpreter(when_exiting what) noexcept
{
    exit_door& d = door();
    std::unique_lock lock(d.mutex);
    if (d.exiting && counted_here == 0 && std::this_thread::get_id() != d.exiting_thread)
    {
        if (what == when_exiting::refuse) return false;
        lock.unlock();
        for (;;) ::pause();
    }
    ++d.counted;
    ++counted_here;
    return true;
}

void leave_interpreter() noexcept
{
    exit_door& d = door();
    std::lock_guard const lock(d.mutex);
    --d.counted;
    --counted_here;
    if (d.exiting) d.left.notify_all();
}

void register_interpreter_exit()
{
    pthread_atfork(&lock_before_fork, &unlock_in_parent, &reset_in_child);
    boost::python::import("atexit").attr("register")(boost::python::make_function(&begin_exit));
}

} // namespace quillon::python
