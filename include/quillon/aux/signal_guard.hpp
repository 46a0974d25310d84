// Touching a memory-mapped file can fault: the file was cut short under its mapping (SIGBUS) or
// the view is gone (SIGSEGV). A guarded call turns such a fault into a result instead of ending
// the process; faults anywhere else still reach the handlers installed before ours.
#pragma once

#include <csignal>

namespace quillon::aux {

// Runs fn(context) and returns 0, or the signal number (SIGBUS, SIGSEGV) of a fault raised inside
// it. A fault skips the frames of fn, so fn must not own anything that needs destroying.
int run_guarded(void (*fn)(void*), void* context) noexcept;

template <typename F>
int run_guarded(F& f) noexcept
{
    return run_guarded([](void* c) { (*static_cast<F*>(c))(); }, &f);
}

} // namespace quillon::aux
