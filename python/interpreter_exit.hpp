// Taking the interpreter lock, or running Python code inside the module, while the interpreter may
// be exiting. CPython 3.13 ends a thread that takes the lock once finalisation has begun with
// pthread_exit, and its unwinding through this module's frames (a noexcept destructor, the binding
// library's catch-all) terminates the process. So every thread inside the module's frames that
// holds the lock, or is about to take it, is counted at a door, and an exit handler that runs
// before finalisation begins shuts the door and waits until no other thread is counted.
#pragma once

#include <Python.h>

#include <mutex>

namespace quillon::python {

// What a thread about to take the lock does once the exit has begun.
enum class when_exiting
{
    park,   // blocks for good, holding no lock of the module's (unlocked_if_parked)
    refuse, // enter_interpreter returns false: the thread holds the lock already and must not park,
            // or has something else to wait for
};

// Counts the calling thread in, before it takes the lock or, holding it, before it enters the
// module's frames; leave_interpreter ends the count once it holds the lock (a thread taking it
// back) or once it leaves those frames with the lock released or about to be. Once the exit has
// begun, a thread counted already (a callback calling back into the module) and the exiting thread
// itself still pass; any other parks, or gets false with when_exiting::refuse and is not counted.
bool enter_interpreter(when_exiting what) noexcept;
void leave_interpreter() noexcept;

// A thread that holds the lock and enters the module's frames, where Python code may run (a
// predicate, a progress callable, a converter calling __index__, __len__, __iter__ or items() of a
// user's object, a rich comparison): counted while it is inside, so that the exit handler waits for
// it to come out; refused once the door has shut, before any such frame is entered, since a thread
// holding the lock must not park. Every call of a function the module registers, and every
// deallocation of an object of its classes, passes one (register_interpreter_exit); other code that
// runs Python with the lock held outside these holds one itself.
class module_entry
{
public:
    module_entry() noexcept : m_entered(enter_interpreter(when_exiting::refuse)) {}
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
// likes) and given back once the lock is taken again.
class uncounted_while_released
{
public:
    uncounted_while_released() noexcept;
    // Takes the lock back with state (PyEval_RestoreThread), passing the door first: parks for
    // good once the interpreter exits.
    void take_lock_back(PyThreadState* state) noexcept;

private:
    int m_depth;
};

// A lock the calling thread holds while it may take the interpreter lock: were the thread parked
// at the door, it would be unlocked first, so that the exiting thread, which may need it, never
// waits for a parked one. Whatever the lock guards must be left so that another thread may go on
// from where the parked one stopped.
class unlocked_if_parked
{
public:
    explicit unlocked_if_parked(std::unique_lock<std::mutex>& lock) noexcept;
    ~unlocked_if_parked();
    unlocked_if_parked(unlocked_if_parked const&) = delete;
    unlocked_if_parked& operator=(unlocked_if_parked const&) = delete;

    // Unlocks those of the calling thread; the door calls it before it parks the thread.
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
