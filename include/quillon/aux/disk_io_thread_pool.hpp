// The threads that run one class of a back end's jobs. Threads start when queued work finds no
// idle thread, up to the maximum, and retire after a whole idle period, never the last one.
// The job queue, its condition and the interrupt belong to the owner's job mutex.
#pragma once

#include "quillon/aux/disk_job.hpp"
#include "quillon/aux/tailqueue.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillon::aux {

// Disk threads call themselves "quillon-disk-thread" (cut to what the system keeps).
void name_disk_thread() noexcept;
// On a thread of a disk thread pool, the loop that pool's threads hold work on, so that the loop
// runs whatever the thread posts to it; nullptr on any other thread.
boost::asio::io_context* disk_thread_loop() noexcept;

class disk_io_thread_pool
{
public:
    using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    using thread_function = std::function<void(disk_io_thread_pool&, work_guard)>;

    // Threads idle through a whole idle period are asked to leave.
    static constexpr std::chrono::seconds default_idle_period{60};

    disk_io_thread_pool(thread_function fun, boost::asio::io_context& ios,
                        std::chrono::steady_clock::duration idle_period = default_idle_period);
    disk_io_thread_pool(disk_io_thread_pool const&) = delete;
    disk_io_thread_pool& operator=(disk_io_thread_pool const&) = delete;
    // Aborts, waiting for every thread.
    ~disk_io_thread_pool();

    void set_max_threads(int n);
    // After queuing jobs and signalling the job condition, with the job mutex held.
    void on_jobs_queued(int queue_size);
    // With the owner's job mutex locked: 0 a job is queued, 1 leave the thread function, 2
    // interrupted. Waits at most a second at a time.
    int wait_for_job(std::unique_lock<std::mutex>& job_lock);
    // True when the calling thread may leave.
    bool claim_exit(std::thread::id id);
    // The first thread started that is still here; a default id when there is none.
    std::thread::id oldest_thread_id() const;
    // Final: no thread starts afterwards. With wait, joins every thread, also those that retired.
    void abort(bool wait);
    // Aborts and joins every thread, also those an earlier abort without waiting left leaving.
    void join_all();
    // Makes one waiting thread (or the next wait) return 2. Job mutex held.
    void interrupt();
    // Wakes a waiting thread for each queued job, or all of them. Job mutex held.
    void wake_for_queued_jobs();

    tailqueue<disk_job>& queue() noexcept { return m_queue; }
    std::condition_variable& job_cond() noexcept { return m_job_cond; }
    int max_threads() const noexcept { return m_max_threads.load(); }
    int num_threads() const;
    int num_idle_threads() const noexcept { return m_num_idle_threads.load(); }

private:
    void start_thread();
    void arm_idle_timer();
    void on_idle_timer(boost::system::error_code const& ec);
    // Pool mutex held.
    void retire_idle_threads();

    thread_function m_thread_fun;
    std::atomic<int> m_max_threads{0};
    std::atomic<int> m_threads_to_exit{0};
    bool m_abort = false;
    std::atomic<int> m_num_idle_threads{0};
    std::atomic<int> m_min_idle_threads{0};
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    // Threads that left on their own, or were told to by an abort that did not wait: joined by
    // the idle timer, a waiting abort or the destructor, so that nothing of their last steps
    // outlives the owner.
    std::vector<std::thread> m_retired;
    boost::asio::steady_timer m_idle_timer;
    bool m_timer_pending = false;
    std::chrono::steady_clock::duration m_idle_period;
    boost::asio::io_context& m_ios;
    std::condition_variable m_job_cond;
    tailqueue<disk_job> m_queue;
    std::atomic<bool> m_interrupt{false};
};

} // namespace quillon::aux
