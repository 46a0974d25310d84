// The door every thread passes before it takes the interpreter lock or, holding it, enters the
// module's frames, and the exit handler that shuts it.
#include "interpreter_exit.hpp"

#include <Python.h>

#include <boost/python/import.hpp>
#include <boost/python/make_function.hpp>
#include <boost/python/object/class_detail.hpp>

#include <cxxabi.h>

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

enum class stage
{
    open,
    // The exit handler waits for the threads counted before it began, and lets calls in.
    draining,
    // Only threads counted already and the exiting thread enter; the handler waits for the threads
    // let in while it drained.
    shut,
    // As shut, once the handler has returned: nothing waits for a thread any more.
    ended,
};

// The threads counted in before the exit began, and since.
enum bucket
{
    before_exit,
    since_exit,
};

struct exit_door
{
    std::mutex mutex;
    // Signalled as counted threads leave, once the exit has begun.
    std::condition_variable left;
    stage at = stage::open;
    std::thread::id exiting_thread;
    // The threads counted in, by bucket: those whose counted_here is above zero.
    int counted[2] = {0, 0};
    // The exiting thread's own count before the exit: its call of the handler.
    int exiting_before = 0;
};

// Never destroyed: parked threads still hold it while the process ends.
exit_door& door()
{
    static auto* const instance = new exit_door;
    return *instance;
}

// How many times the calling thread is counted in, nested: a callback calling back into the
// module, a binding calling a converter that runs Python which calls the module again; and in
// which bucket.
thread_local int counted_here = 0;
thread_local bucket counted_in = before_exit;

// counted_here when the calling thread last entered call_python, which it is still inside: the
// calls of the module at one more than this were made by that Python code, deeper ones by Python
// code the binding library's frames run between.
thread_local int python_called_at = 0;

// The locks of unlocked_if_parked the calling thread holds, innermost first.
thread_local unlocked_if_parked* held_locks = nullptr;

// Blocks the thread for good (where CPython ended it, for one): its frames above are never unwound,
// and it holds no lock of the module's.
[[noreturn]] void park() noexcept
{
    unlocked_if_parked::unlock_all();
    for (;;) ::pause();
}

void count_in(exit_door& d) noexcept
{
    counted_in = d.at == stage::open ? before_exit : since_exit;
    ++d.counted[counted_in];
    counted_here = 1;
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
        d.exiting_thread = std::this_thread::get_id();
        d.exiting_before = counted_here > 0 ? 1 : 0;
        d.at = d.counted[before_exit] == d.exiting_before ? stage::shut : stage::draining;
    }
    // The counted threads need the lock to get to the end of their count.
    PyThreadState* const state = PyEval_SaveThread();
    {
        std::unique_lock lock(d.mutex);
        d.left.wait(lock, [&] { return d.at == stage::shut && d.counted[since_exit] == 0; });
        d.at = stage::ended;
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
// Python reference and so run Python code (a session drops its notify callable), and which frees
// the object's weak references and attributes after it. On a thread the door refuses, the object
// is left as it is: the process is ending. A session's teardown releases the lock, and the thread
// may come back from it uncounted, once the exit has begun, into what follows the destructor.
destructor unguarded_dealloc = nullptr;

void guarded_dealloc(PyObject* self)
{
    module_entry const entry;
    if (!entry.entered()) return;
    try
    {
        unguarded_dealloc(self);
    }
    catch (abi::__forced_unwind&)
    {
        park();
    }
}

// The door's state is consistent across fork(): no thread holds its mutex at that moment, and a
// child counts only the thread that forked, the one thread it has. Its condition variable may
// have had waiters in the parent, which the child has not: it starts afresh.
void lock_before_fork() noexcept { door().mutex.lock(); }
void unlock_in_parent() noexcept { door().mutex.unlock(); }
void reset_in_child() noexcept
{
    exit_door& d = door();
    d.counted[before_exit] = 0;
    d.counted[since_exit] = 0;
    if (counted_here > 0) d.counted[counted_in] = 1;
    new (&d.left) std::condition_variable;
    d.mutex.unlock();
}

} // namespace

bool enter_interpreter(newcomer who) noexcept
{
    if (counted_here > 0)
    {
        ++counted_here;
        return true;
    }
    exit_door& d = door();
    std::lock_guard const lock(d.mutex);
    bool const turned_away = who == newcomer::call ? d.at >= stage::shut : d.at != stage::open;
    if (turned_away && std::this_thread::get_id() != d.exiting_thread) return false;
    count_in(d);
    return true;
}

void leave_interpreter() noexcept
{
    // A thread that came back uncounted from a released call leaves its enclosing entries so.
    if (counted_here == 0 || --counted_here > 0) return;
    exit_door& d = door();
    std::lock_guard const lock(d.mutex);
    --d.counted[counted_in];
    if (d.at == stage::draining && d.counted[before_exit] == d.exiting_before) d.at = stage::shut;
    if (d.at != stage::open) d.left.notify_all();
}

bool exiting_here() noexcept
{
    exit_door& d = door();
    std::lock_guard const lock(d.mutex);
    return d.at != stage::open && std::this_thread::get_id() == d.exiting_thread;
}

void restore_lock(PyThreadState* state) noexcept
{
    try
    {
        PyEval_RestoreThread(state);
    }
    catch (abi::__forced_unwind&)
    {
        park();
    }
}

PyGILState_STATE ensure_lock() noexcept
{
    try
    {
        return PyGILState_Ensure();
    }
    catch (abi::__forced_unwind&)
    {
        park();
    }
}

int call_python(PyObject* callable, PyObject* argument, python_result use) noexcept
{
    try
    {
        int const outer_call = std::exchange(python_called_at, counted_here);
        // The callable may drop the last other reference to itself while it runs.
        Py_INCREF(callable);
        PyObject* const result = argument ? PyObject_CallOneArg(callable, argument) : PyObject_CallNoArgs(callable);
        int const outcome = result == nullptr ? -1 : use == python_result::truth ? PyObject_IsTrue(result) : 0;
        Py_XDECREF(result);
        Py_DECREF(callable);
        python_called_at = outer_call;
        return outcome;
    }
    catch (abi::__forced_unwind&)
    {
        park();
    }
}

uncounted_while_released::uncounted_while_released() noexcept : m_depth(counted_here)
{
    if (m_depth == 0) return;
    counted_here = 1;
    leave_interpreter();
}

void uncounted_while_released::take_lock_back(PyThreadState* state) noexcept
{
    if (m_depth > 0)
    {
        exit_door& d = door();
        std::unique_lock lock(d.mutex);
        // Python code that the binding library's frames run, and that made this call, has no place
        // where CPython's end of the thread is caught: it is counted again, before the lock is
        // taken, while the exit handler may wait for it, and parked once the handler has returned.
        // The exiting thread is never ended.
        bool const under_library_frames =
            m_depth - 1 > python_called_at && std::this_thread::get_id() != d.exiting_thread;
        if (d.at == stage::open || under_library_frames)
        {
            if (d.at == stage::ended)
            {
                lock.unlock();
                park();
            }
            count_in(d);
            counted_here = m_depth;
        }
    }
    restore_lock(state);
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
