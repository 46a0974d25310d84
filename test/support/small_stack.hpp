// Runs work on a thread with a small stack, as a host program's threads may have (Python's
// threading.stack_size): code that recurses once per level of a value overflows it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>

namespace quillon::test {

inline constexpr std::size_t small_stack_size = 256 * 1024;

// Returns once work has run and its thread has ended; what work throws is thrown here.
inline void run_on_small_stack(std::function<void()> work)
{
    struct job
    {
        std::function<void()> work;
        std::exception_ptr error;
    } run{std::move(work), nullptr};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, small_stack_size);
    pthread_t thread;
    int const made = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            auto& j = *static_cast<job*>(argument);
            try
            {
                j.work();
            }
            catch (...)
            {
                j.error = std::current_exception();
            }
            return nullptr;
        },
        &run);
    pthread_attr_destroy(&attributes);
    if (made != 0) throw std::runtime_error("no thread for the small stack");
    pthread_join(thread, nullptr);
    if (run.error) std::rethrow_exception(run.error);
}

} // namespace quillon::test
