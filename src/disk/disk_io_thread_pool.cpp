// Starting, waking and retiring disk threads.
#include "quillon/aux/disk_io_thread_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <system_error>

namespace quillon::aux {

void name_disk_thread() noexcept
{
    // Linux keeps 15 characters: "quillon-disk-th".
    constexpr std::string_view full = "quillon-disk-thread";
    char name[16] = {};
    std::memcpy(name, full.data(), sizeof(name) - 1);
    pthread_setname_np(pthread_self(), name);
}

namespace {

thread_local boost::asio::io_context* t_disk_thread_loop = nullptr;

// Lowers target to at most value.
void lower_to(std::atomic<int>& target, int value) noexcept
{
    int current = target.load();
    while (current > value && !target.compare_exchange_weak(current, value))
    {}
}

} // namespace

boost::asio::io_context* disk_thread_loop() noexcept { return t_disk_thread_loop; }

disk_io_thread_pool::disk_io_thread_pool(thread_function fun, boost::asio::io_context& ios,
                                         std::chrono::steady_clock::duration idle_period)
    : m_thread_fun(std::move(fun)), m_idle_timer(ios), m_idle_period(idle_period), m_ios(ios)
{}

disk_io_thread_pool::~disk_io_thread_pool()
{
    join_all();
    std::lock_guard lock(m_mutex);
    if (m_timer_pending) m_idle_timer.cancel();
}

void disk_io_thread_pool::join_all()
{
    abort(true);
    std::unique_lock lock(m_mutex);
    // An abort that did not wait left its threads leaving: their last steps must not outlive us.
    auto leaving = std::move(m_retired);
    m_retired.clear();
    lock.unlock();
    for (auto& t : leaving) t.join();
}

void disk_io_thread_pool::start_thread()
{
    work_guard guard(m_ios.get_executor());
    try
    {
        // The thread holds its work until its very end: nothing it posts while marked is left behind
        // by a loop that ran out of work.
        m_threads.emplace_back([this, g = std::move(guard)] {
            t_disk_thread_loop = &m_ios;
            m_thread_fun(*this, work_guard(g));
            t_disk_thread_loop = nullptr;
        });
    }
    catch (std::system_error const&)
    {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
}

void disk_io_thread_pool::arm_idle_timer()
{
    m_idle_timer.expires_after(m_idle_period);
    m_timer_pending = true;
    m_idle_timer.async_wait([this](boost::system::error_code const& ec) { on_idle_timer(ec); });
}

void disk_io_thread_pool::set_max_threads(int n)
{
    // A negative count is none, as the session stores it. Kept, it started no thread for queued
    // jobs, which then waited for good; the most negative one overflowed the count to retire.
    n = std::max(n, 0);
    std::lock_guard lock(m_mutex);
    if (n == m_max_threads) return;
    m_max_threads = n;
    int const threads = static_cast<int>(m_threads.size());
    if (threads > n)
    {
        m_threads_to_exit = threads - n;
        m_job_cond.notify_all();
        return;
    }
    if (n > 0 && threads == 0 && !m_abort)
    {
        arm_idle_timer();
        start_thread();
    }
}

void disk_io_thread_pool::on_jobs_queued(int queue_size)
{
    if (m_num_idle_threads >= queue_size) return;
    std::lock_guard lock(m_mutex);
    if (m_abort) return;
    // Threads about to retire stay for the new jobs.
    lower_to(m_threads_to_exit, std::max(0, m_num_idle_threads - queue_size));
    for (int i = m_num_idle_threads; i < queue_size && static_cast<int>(m_threads.size()) < m_max_threads; ++i)
    {
        if (m_threads.empty()) arm_idle_timer();
        start_thread();
    }
}

int disk_io_thread_pool::wait_for_job(std::unique_lock<std::mutex>& job_lock)
{
    if (!m_queue.empty()) return 0;
    if (m_interrupt.exchange(false)) return 2;
    auto const id = std::this_thread::get_id();
    for (;;)
    {
        if (m_threads_to_exit > 0)
        {
            // With work waiting, the last thread stays.
            bool may_leave = m_queue.empty();
            if (!may_leave)
            {
                std::lock_guard lock(m_mutex);
                may_leave = m_threads.size() > 1;
            }
            if (may_leave && claim_exit(id)) return 1;
        }
        ++m_num_idle_threads;
        m_job_cond.wait_for(job_lock, std::chrono::seconds(1));
        bool const interrupted = m_interrupt.exchange(false);
        int const idle = --m_num_idle_threads;
        lower_to(m_min_idle_threads, idle);
        if (interrupted) return 2;
        if (!m_queue.empty()) return 0;
    }
}

bool disk_io_thread_pool::claim_exit(std::thread::id id)
{
    int to_exit = m_threads_to_exit.load();
    do {
        if (to_exit <= 0) return false;
    } while (!m_threads_to_exit.compare_exchange_weak(to_exit, to_exit - 1));

    std::lock_guard lock(m_mutex);
    if (m_abort) return true;
    auto const found =
        std::find_if(m_threads.begin(), m_threads.end(), [id](auto const& t) { return t.get_id() == id; });
    if (found != m_threads.end())
    {
        m_retired.push_back(std::move(*found));
        m_threads.erase(found);
    }
    if (m_threads.empty() && m_timer_pending) m_idle_timer.cancel();
    return true;
}

std::thread::id disk_io_thread_pool::oldest_thread_id() const
{
    std::lock_guard lock(m_mutex);
    return m_threads.empty() ? std::thread::id() : m_threads.front().get_id();
}

int disk_io_thread_pool::num_threads() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_threads.size());
}

void disk_io_thread_pool::interrupt()
{
    // A thread that is not waiting finds the flag before its next wait, and a flag already set has
    // had its wake-up: a busy thread is not signalled once per call (a hashing thread is
    // interrupted for every block written).
    if (m_interrupt.exchange(true)) return;
    if (m_num_idle_threads > 0) m_job_cond.notify_one();
}

void disk_io_thread_pool::wake_for_queued_jobs()
{
    // Every thread woken beyond one per job only finds the queue empty and waits again.
    int const jobs = m_queue.size();
    if (jobs >= m_num_idle_threads)
    {
        m_job_cond.notify_all();
        return;
    }
    for (int i = 0; i < jobs; ++i) m_job_cond.notify_one();
}

void disk_io_thread_pool::on_idle_timer(boost::system::error_code const& ec)
{
    // A cancelled wait may run after the pool is gone: look at nothing else first.
    if (ec) return;
    std::vector<std::thread> retired;
    {
        std::lock_guard lock(m_mutex);
        retired.swap(m_retired);
        retire_idle_threads();
    }
    // Outside the lock: a thread's last steps may still queue jobs.
    for (auto& t : retired) t.join();
}

void disk_io_thread_pool::retire_idle_threads()
{
    m_timer_pending = false;
    if (m_abort || m_threads.empty()) return;
    arm_idle_timer();
    int const min_idle = m_min_idle_threads.exchange(m_num_idle_threads);
    if (min_idle <= 0) return;
    int const threads = static_cast<int>(m_threads.size());
    int const retire = std::min(std::max(min_idle, threads - m_max_threads), threads - 1);
    if (retire <= 0) return;
    m_threads_to_exit = retire;
    m_job_cond.notify_all();
}

void disk_io_thread_pool::abort(bool wait)
{
    std::unique_lock lock(m_mutex);
    if (m_abort) return;
    m_abort = true;
    if (m_timer_pending) m_idle_timer.cancel();
    m_threads_to_exit = static_cast<int>(m_threads.size());
    m_job_cond.notify_all();
    auto threads = std::move(m_threads);
    m_threads.clear();
    for (auto& t : m_retired) threads.push_back(std::move(t));
    m_retired.clear();
    if (!wait)
    {
        // Joined by the destructor, since a thread's last steps still touch its owner.
        m_retired = std::move(threads);
        return;
    }
    lock.unlock();
    for (auto& t : threads) t.join();
}

} // namespace quillon::aux
