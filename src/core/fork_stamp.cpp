// Counting forks, so that an object can tell whether it was made in this process.
#include "quillon/aux/fork_stamp.hpp"

#include <pthread.h>

#include <atomic>

namespace quillon::aux {

namespace {

std::atomic<std::uint64_t> forks{0};

void count_fork() noexcept { forks.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t forks_so_far() noexcept
{
    // Registered before any stamp reads the count, so every later fork is counted.
    [[maybe_unused]] static bool const counting = pthread_atfork(nullptr, nullptr, &count_fork) == 0;
    return forks.load(std::memory_order_relaxed);
}

} // namespace

fork_stamp::fork_stamp() noexcept : m_forks(forks_so_far()) {}

bool fork_stamp::inherited() const noexcept { return forks_so_far() != m_forks; }

} // namespace quillon::aux
