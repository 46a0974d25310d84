// The per-thread guard around copies to and from mapped files.
#include "quillon/aux/signal_guard.hpp"

#include <pthread.h>

#include <csetjmp>
#include <mutex>

namespace quillon::aux {

namespace {

struct guard_frame
{
    sigjmp_buf jump;
    volatile sig_atomic_t signal = 0;
};

// The innermost guarded call of this thread; read by the signal handler.
thread_local guard_frame* t_frame = nullptr;

struct sigaction previous_bus;
struct sigaction previous_segv;

void on_fault(int sig, siginfo_t* info, void* context)
{
    if (guard_frame* const frame = t_frame; frame != nullptr)
    {
        frame->signal = sig;
        siglongjmp(frame->jump, 1);
    }
    // Not ours: hand the fault to whoever had it before us, so that their handlers (CPython's
    // faulthandler, a sanitizer) keep working.
    struct sigaction const& previous = sig == SIGBUS ? previous_bus : previous_segv;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr)
    {
        previous.sa_sigaction(sig, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)
    {
        previous.sa_handler(sig);
        return;
    }
    // The default action: put it back and let the signal come again, which ends the process.
    ::sigaction(sig, &previous, nullptr);
    ::raise(sig);
}

void install_handlers()
{
    struct sigaction action = {};
    action.sa_sigaction = &on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previous_bus);
    ::sigaction(SIGSEGV, &action, &previous_segv);
}

} // namespace

int run_guarded(void (*fn)(void*), void* context) noexcept
{
    static std::once_flag installed;
    std::call_once(installed, install_handlers);
    guard_frame frame;
    guard_frame* const outer = t_frame;
    // The mask is not saved, which would cost a system call per copy; after a fault the signal
    // is unblocked here instead, as the handler ran with it blocked.
    if (sigsetjmp(frame.jump, 0) == 0)
    {
        t_frame = &frame;
        fn(context);
    }
    t_frame = outer;
    if (frame.signal != 0)
    {
        sigset_t faults;
        sigemptyset(&faults);
        sigaddset(&faults, frame.signal);
        pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
    }
    return frame.signal;
}

} // namespace quillon::aux
