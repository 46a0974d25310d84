// Taking the interpreter lock, or running Python code inside the module, while the interpreter may
// be exiting. CPython 3.13 ends a thread that takes the lock once finalising has begun (after the
// last atexit function) with pthread_exit, a forced unwind that terminates the process where it
// meets this module's frames (a noexcept destructor, the binding library's catch-all). So the
// module takes the lock, and calls the Python code it is given, only where it catches that unwind
// before any frame of its own and parks the thread for good, as CPython 3.14 parks such threads
// itself. The Python code the module runs under the frames of the binding library (a converter's
// call of a user's method, an object's __del__ while the module drops it) has no such place: every
// thread in those frames is counted at a door, and an exit handler that runs before finalising
// begins waits until none is left, after which other threads may no longer enter them.
#pragma once

#include <Python.h>

#include <mutex>

namespace quillon::python {

// Whom the door lets in once the exit has begun, among threads not counted in already.
enum class newcomer
{
    call,     // a call into the module: let in while the exit handler waits for the threads that
              // were counted when it began, since one of them may wait for this call
    callback, // Python code the module starts on its own (the notify callable): not once the exit
              // has begun
};

// Counts the calling thread in, holding the lock or about to take it, before it enters frames
// where Python code may run; leave_interpreter ends the count. A thread counted already passes for
// its nested calls, as does the exiting thread; any other gets false once the door has shut (or,
// for a callback, once the exit has begun) and is not counted.
bool enter_interpreter(newcomer who) noexcept;
void leave_interpreter() noexcept;

// True on the thread that runs the exit handler, from then on: what it tears down must not wait
// for a thread that may take the lock, which CPython may end at any time.
bool exiting_here() noexcept;

// Takes the lock: PyEval_RestoreThread(state), or PyGILState_Ensure. A thread CPython ends there
// parks for good, holding no lock of the module's (unlocked_if_parked).
void restore_lock(PyThreadState* state) noexcept;
PyGILState_STATE ensure_lock() noexcept;

// What call_python does with the callable's result before it drops it.
enum class python_result
{
    dropped, // 0
    truth,   // 1 or 0
};

// Calls callable(argument), or callable() for a null argument, with the lock held: 0, or the truth
// of the result, or -1 with the Python error set. A thread CPython ends inside the call parks for
// good there. The module calls the Python code it is given here (callbacks, predicates, progress
// callables), so that such code may go on running after the exit handler, until CPython ends it.
int call_python(PyObject* callable, PyObject* argument, python_result use) noexcept;

// A thread that holds the lock and enters the module's frames, where Python code may run (a
// converter calling __len__, __iter__ or items() of a user's object, a generator's next item, the
// __del__ of an object the module drops, a predicate or progress callable): counted while it is
// inside, so that the exit handler waits for it to come out; refused once the door has shut,
// before any such frame is entered. Every call of a function the module registers, and every
// deallocation of an object of its classes, passes one (register_interpreter_exit).
class module_entry
{
public:
    module_entry() noexcept : m_entered(enter_interpreter(newcomer::call)) {}
    ~module_entry()
    {
        if (m_entered) leave_interpreter();
    }
    module_entry(module_entry const&) = delete;
    module_entry& operator=(module_entry const&) = delete;

    // False once the interpreter exits: nothing of the module may run.
    bool entered() const noexcept { return m_entered; }

private:
    bool m_entered;
};

// The calling thread's count, set aside while it runs with the lock released (the exit handler
// does not wait for a call that releases the lock: it may wait for the network for as long as it
// likes). Given back before the lock is taken again while the exit has not begun; once it has,
// the thread goes on uncounted (its call returns through frames that run no Python code, to Python
// code run at top level or through call_python, and a further call of the module from there is a
// newcomer). A call made by Python code that the binding library's frames run is given its count
// back while the exit handler may still wait for it, and parks once the handler has returned.
class uncounted_while_released
{
public:
    uncounted_while_released() noexcept;
    // Takes the lock back with state (restore_lock).
    void take_lock_back(PyThreadState* state) noexcept;

private:
    int m_depth;
};

// A lock the calling thread holds while it may take the interpreter lock: were the thread parked,
// it would be unlocked first, so that the exiting thread, which may need it, never waits for a
// parked one. Whatever the lock guards must be left so that another thread may go on from where
// the parked one stopped.
class unlocked_if_parked
{
public:
    explicit unlocked_if_parked(std::unique_lock<std::mutex>& lock) noexcept;
    ~unlocked_if_parked();
    unlocked_if_parked(unlocked_if_parked const&) = delete;
    unlocked_if_parked& operator=(unlocked_if_parked const&) = delete;

    // Unlocks those of the calling thread; called before the thread parks.
    static void unlock_all() noexcept;

private:
    std::unique_lock<std::mutex>& m_lock;
    unlocked_if_parked* m_outer;
};

// Registers the exit handler, and puts every call of a function of the binding library (each
// function and method the module registers, with the conversion of its arguments and result and
// the choice among its overloads) and every deallocation of an object of its classes behind a
// module_entry; once, at import, before anything else is registered.
void register_interpreter_exit();

} // namespace quillon::python
