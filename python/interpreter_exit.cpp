// The door every thread passes before it takes the interpreter lock or, holding it, enters the
// module's frames, and the exit handler that shuts it.
#include "interpreter_exit.hpp"

#include <Python.h>

#include <boost/python/import.hpp>
#include <boost/python/make_function.hpp>
#include <boost/python/object/class_detail.hpp>

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace quillon::python {

namespace {

namespace bp = boost::python;

struct exit_door
{
    std::mutex mutex;
    // Signalled as counted threads leave, once the exit has begun.
    std::condition_variable left;
    bool exiting = false;
    std::thread::id exiting_thread;
    // The threads counted in: those whose counted_here is above zero.
    int counted = 0;
};

// Never destroyed: parked threads still hold it while the process ends.
exit_door& door()
{
    static auto* const instance = new exit_door;
    return *instance;
}

// How many times the calling thread is counted in, nested: a callback calling back into the
// module, a binding calling a converter that runs Python which calls the module again.
thread_local int counted_here = 0;

// The locks of unlocked_if_parked the calling thread holds, innermost first.
thread_local unlocked_if_parked* held_locks = nullptr;

[[noreturn]] void park() noexcept
{
    unlocked_if_parked::unlock_all();
    for (;;) ::pause();
}

// Runs from the atexit module with the lock held, before CPython sets its finalising flag (the
// atexit callbacks run first in Py_FinalizeEx), and so before any thread can be ended for taking
// the lock. It is the last hook CPython 3.13 gives a module before that flag: the threading
// module's exit hooks run before every atexit callback, and the interpreter's own exit callbacks
// after the flag. Atexit callbacks registered before the import run after it, on this thread,
// which passes the door.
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
        d.left.wait(lock, [&] { return d.counted == (counted_here > 0 ? 1 : 0); });
    }
    PyEval_RestoreThread(state);
}

// The call of every function of the binding library, argument conversion and overload choice
// included, as the library made it.
ternaryfunc unguarded_call = nullptr;

PyObject* guarded_call(PyObject* function, PyObject* args, PyObject* keywords)
{
    module_entry const entry;
    if (!entry.entered())
    {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter is exiting");
        return nullptr;
    }
    return unguarded_call(function, args, keywords);
}

// The deallocation of every object of a class the module registers, whose C++ destructor may drop a
// Python reference and so run Python code (a session drops its notify callable). On a thread the
// door refuses, the object is left as it is: the process is ending.
destructor unguarded_dealloc = nullptr;

void guarded_dealloc(PyObject* self)
{
    module_entry const entry;
    if (entry.entered()) unguarded_dealloc(self);
}

// The door's state is consistent across fork(): no thread holds its mutex at that moment, and a
// child counts only the thread that forked, the one thread it has. Its condition variable may
// have had waiters in the parent, which the child has not: it starts afresh.
void lock_before_fork() noexcept { door().mutex.lock(); }
void unlock_in_parent() noexcept { door().mutex.unlock(); }
void reset_in_child() noexcept
{
    exit_door& d = door();
    d.counted = counted_here > 0 ? 1 : 0;
    new (&d.left) std::condition_variable;
    d.mutex.unlock();
}

} // namespace

bool enter_interpreter(when_exiting what) noexcept
{
    if (counted_here > 0)
    {
        ++counted_here;
        return true;
    }
    exit_door& d = door();
    std::unique_lock lock(d.mutex);
    if (d.exiting && std::this_thread::get_id() != d.exiting_thread)
    {
        if (what == when_exiting::refuse) return false;
        lock.unlock();
        park();
    }
    ++d.counted;
    counted_here = 1;
    return true;
}

void leave_interpreter() noexcept
{
    if (--counted_here > 0) return;
    exit_door& d = door();
    std::lock_guard const lock(d.mutex);
    --d.counted;
    if (d.exiting) d.left.notify_all();
}

uncounted_while_released::uncounted_while_released() noexcept : m_depth(counted_here)
{
    if (m_depth == 0) return;
    counted_here = 1;
    leave_interpreter();
}

void uncounted_while_released::take_lock_back(PyThreadState* state) noexcept
{
    enter_interpreter(when_exiting::park);
    PyEval_RestoreThread(state);
    if (m_depth == 0)
        leave_interpreter();
    else
        counted_here = m_depth;
}

unlocked_if_parked::unlocked_if_parked(std::unique_lock<std::mutex>& lock) noexcept
    : m_lock(lock), m_outer(std::exchange(held_locks, this))
{}

unlocked_if_parked::~unlocked_if_parked() { held_locks = m_outer; }

void unlocked_if_parked::unlock_all() noexcept
{
    for (unlocked_if_parked* held = held_locks; held != nullptr; held = held->m_outer)
        if (held->m_lock.owns_lock()) held->m_lock.unlock();
}

void register_interpreter_exit()
{
    bp::object const handler = bp::make_function(&begin_exit);
    // One type serves every function the library makes; a second import in the same process
    // finds it guarded already.
    PyTypeObject* const function_type = Py_TYPE(handler.ptr());
    if (function_type->tp_call != &guarded_call)
    {
        unguarded_call = function_type->tp_call;
        function_type->tp_call = &guarded_call;
    }
    // The base of every class; the classes defer to its deallocation, read when an object goes.
    PyTypeObject* const instance_type = bp::objects::class_type().get();
    if (instance_type->tp_dealloc != &guarded_dealloc)
    {
        unguarded_dealloc = instance_type->tp_dealloc;
        instance_type->tp_dealloc = &guarded_dealloc;
    }
    pthread_atfork(&lock_before_fork, &unlock_in_parent, &reset_in_child);
    bp::import("atexit").attr("register")(handler);
}

} // namespace quillon::python
