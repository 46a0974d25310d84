// Taking the interpreter lock while the interpreter may be exiting. CPython 3.13 ends a thread
// that takes the lock once finalisation has begun with pthread_exit, and its unwinding through this
// module's frames (a noexcept destructor, the binding library's catch-all) terminates the process.
// So every way the module takes the lock, on any thread, first passes enter_interpreter, and an
// exit handler that runs before finalisation begins shuts that door.
#pragma once

namespace quillon::python {

// What a thread about to take the lock does once the exit has begun.
enum class when_exiting
{
    park,   // blocks for good, as CPython 3.14 does with its own threads
    refuse, // enter_interpreter returns false, for a thread that has something else to wait for
};

// Counts the calling thread in, before it takes the lock; leave_interpreter ends the count once it
// holds the lock, or, for a callback, once it has released it again. The exit handler waits, with
// the lock released, until no other thread is counted. Once the exit has begun, a thread counted
// already (a callback calling back into the module) and the exiting thread itself still pass;
// any other parks, or gets false with when_exiting::refuse and is not counted.
bool enter_interpreter(when_exiting what) noexcept;
void leave_interpreter() noexcept;

// Registers the exit handler; once, at import.
void register_interpreter_exit();

} // namespace quillon::python
