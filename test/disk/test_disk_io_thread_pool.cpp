// Threads started on demand, woken, interrupted, retired when idle and stopped.
#include "quillon/aux/disk_io_thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

namespace aux = quillon::aux;
using namespace std::chrono_literals;

namespace {

// An owner whose jobs wait at a gate until the test opens it.
struct pool_owner
{
    // The work guard is an unnamed parameter of the thread function, so it lives until run() has
    // returned and covers the last steps of the thread as well.
    explicit pool_owner(std::chrono::steady_clock::duration idle = aux::disk_io_thread_pool::default_idle_period)
        : pool([this](aux::disk_io_thread_pool& p, aux::disk_io_thread_pool::work_guard) { run(p); }, ios, idle)
    {}

    // Threads may be held at the gate or on their way out, and abort(true) waits for them, so both
    // are let go first. The network thread is stopped last; its work guard would keep run() from
    // returning without the stop().
    ~pool_owner()
    {
        {
            std::lock_guard lock(leave_mutex);
            going = true;
        }
        leave_cond.notify_all();
        open_gate();
        pool.abort(true);
        if (network.joinable())
        {
            ios.stop();
            network.join();
        }
    }

    // The body of each pool thread. wait_for_job returns 0 for a job at the head of the queue, 1
    // when the thread must leave and 2 for an interrupt. The mutex is held except while waiting,
    // so the queue and the plain counters change only under it.
    void run(aux::disk_io_thread_pool& p)
    {
        std::unique_lock lock(mutex);
        for (;;)
        {
            int const r = p.wait_for_job(lock);
            if (r == 1)
            {
                // A thread's last steps, which must not outlive its owner; the first to leave
                // takes its time: `linger`, or until the owner goes.
                lock.unlock();
                // The exchange yields true to exactly one thread, however many leave together.
                // With a `linger` of zero even that one goes on at once.
                if (first_to_leave.exchange(false))
                {
                    std::unique_lock leave(leave_mutex);
                    leave_cond.wait_for(leave, linger, [this] { return going; });
                }
                ++left;
                if (left_outside != nullptr) ++*left_outside;
                return;
            }
            if (r == 2)
            {
                ++interrupted;
                continue;
            }
            // The job is taken off but not carried out: it only stands for work that lasts until
            // the gate opens.
            p.queue().pop_front();
            ++running;
            gate_cond.wait(lock, [this] { return gate_open; });
            --running;
            ++done;
            done_cond.notify_all();
        }
    }

    // Queues, wakes and reports the new length under one lock, so no thread sees a half-made
    // change. Idle threads are woken first; the pool is then told the length so that it can start
    // more.
    void queue_jobs(int n)
    {
        std::lock_guard lock(mutex);
        for (int i = 0; i < n; ++i)
        {
            jobs.emplace_back(quillon::disk_job_flags_t{}, aux::job::release_files{}, nullptr);
            pool.queue().push_back(&jobs.back());
        }
        pool.wake_for_queued_jobs();
        pool.on_jobs_queued(pool.queue().size());
    }

    void open_gate()
    {
        std::lock_guard lock(mutex);
        gate_open = true;
        gate_cond.notify_all();
    }

    // Bounded: fails the test rather than hanging.
    template <typename Pred>
    bool wait_until(Pred pred)
    {
        // 500 rounds of 10 ms, about five seconds, then one last look. The predicate is called
        // without a lock, so it must take `mutex` itself to read the plain counters.
        for (int i = 0; i < 500; ++i)
        {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred();
    }

    // Only for tests that need handlers on `ios` to run, such as the one about idle threads. The
    // guard keeps run() going while nothing is queued.
    void run_network_thread()
    {
        network = std::thread([this] {
            auto guard = boost::asio::make_work_guard(ios);
            ios.run();
        });
    }

    boost::asio::io_context ios;
    std::mutex mutex;
    std::condition_variable gate_cond;
    std::condition_variable done_cond;
    bool gate_open = false;
    int running = 0;
    int done = 0;
    int interrupted = 0;
    // A deque, because adding at the end leaves the other elements where they are: the pool's
    // queue holds pointers to them.
    std::deque<aux::disk_job> jobs;
    std::chrono::milliseconds linger{0};
    // Separate from `mutex`, so that a thread lingering on its way out does not hold up the
    // others.
    std::mutex leave_mutex;
    std::condition_variable leave_cond;
    bool going = false;
    std::atomic<int> left{0};
    // Counts leaving threads where the owner's end cannot take the count with it.
    std::atomic<int>* left_outside = nullptr;
    std::atomic<bool> first_to_leave{true};
    // Declared after the members its threads use, so it is built after them and destroyed before
    // them.
    aux::disk_io_thread_pool pool;
    std::thread network;
};

} // namespace

TEST(disk_io_thread_pool, starts_threads_on_demand_up_to_the_maximum)
{
    pool_owner o;
    EXPECT_EQ(o.pool.num_threads(), 0);
    o.pool.set_max_threads(3);
    EXPECT_EQ(o.pool.num_threads(), 1);
    auto const oldest = o.pool.oldest_thread_id();
    EXPECT_NE(oldest, std::thread::id());
    o.pool.set_max_threads(3);
    EXPECT_EQ(o.pool.num_threads(), 1);

    o.queue_jobs(5);
    EXPECT_EQ(o.pool.num_threads(), 3);
    // The gate is closed, so each of the three threads holds one job and the other two jobs stay
    // queued.
    EXPECT_TRUE(o.wait_until([&] {
        std::lock_guard lock(o.mutex);
        return o.running == 3;
    }));
    EXPECT_EQ(o.pool.oldest_thread_id(), oldest);
    o.open_gate();
    EXPECT_TRUE(o.wait_until([&] {
        std::lock_guard lock(o.mutex);
        return o.done == 5;
    }));
    // Enough idle threads: nothing new starts.
    EXPECT_TRUE(o.wait_until([&] { return o.pool.num_idle_threads() == 3; }));
    o.queue_jobs(2);
    EXPECT_EQ(o.pool.num_threads(), 3);

    o.pool.set_max_threads(0);
    EXPECT_TRUE(o.wait_until([&] { return o.pool.num_threads() == 0; }));
}

// A disk object made straight from a settings pack hands its pools the counts as given.
TEST(disk_io_thread_pool, a_negative_maximum_is_none)
{
    pool_owner o;
    o.pool.set_max_threads(2);
    o.queue_jobs(2);
    o.open_gate();
    EXPECT_TRUE(o.wait_until([&] { return o.pool.num_threads() == 2 && o.pool.num_idle_threads() == 2; }));
    // The lowest int, whose negation does not fit in an int. It must act like zero and let the two
    // idle threads go.
    o.pool.set_max_threads(std::numeric_limits<int>::min());
    EXPECT_EQ(o.pool.max_threads(), 0);
    EXPECT_TRUE(o.wait_until([&] { return o.pool.num_threads() == 0; }));
}

TEST(disk_io_thread_pool, abort_waits_for_threads_that_retired)
{
    pool_owner o;
    o.linger = 200ms;
    o.pool.set_max_threads(2);
    o.queue_jobs(2);
    o.open_gate();
    EXPECT_TRUE(o.wait_until([&] { return o.pool.num_threads() == 2 && o.pool.num_idle_threads() == 2; }));
    o.pool.set_max_threads(1);
    EXPECT_TRUE(o.wait_until([&] { return o.pool.num_threads() == 1; }));
    o.pool.abort(true);
    // One thread retired when the maximum fell and no longer counted, yet was still lingering. The
    // abort must wait for it too, so both have been counted here.
    EXPECT_EQ(o.left, 2);
}

TEST(disk_io_thread_pool, an_abort_that_does_not_wait_leaves_the_joining_to_the_destructor)
{
    std::atomic<int> left{0};
    auto o = std::make_unique<pool_owner>();
    // Held on its way out until its owner goes.
    o->linger = 10s;
    o->left_outside = &left;
    o->pool.set_max_threads(1);
    EXPECT_TRUE(o->wait_until([&] { return o->pool.num_idle_threads() == 1; }));
    o->pool.abort(false);
    // Still leaving: the abort returned at once.
    EXPECT_EQ(left, 0);
    // The owner's destructor ends the linger, so the ten seconds are not waited out, and its
    // abort(true) joins the thread. The count is read from outside because the owner is gone.
    o.reset();
    EXPECT_EQ(left, 1);
}

TEST(disk_io_thread_pool, wait_results)
{
    pool_owner o;
    // Declared after the owner, so it is released before the owner's destructor, which takes the
    // same mutex. The test itself plays the pool thread here.
    std::unique_lock lock(o.mutex);
    o.pool.interrupt();
    EXPECT_EQ(o.pool.wait_for_job(lock), 2);
    o.jobs.emplace_back(quillon::disk_job_flags_t{}, aux::job::release_files{}, nullptr);
    o.pool.queue().push_back(&o.jobs.back());
    o.pool.interrupt();
    // A job comes before a pending interrupt, and the flag survives: once the job is taken off,
    // the next wait returns 2 instead of blocking.
    EXPECT_EQ(o.pool.wait_for_job(lock), 0);
    o.pool.queue().pop_front();
    EXPECT_EQ(o.pool.wait_for_job(lock), 2);
}

TEST(disk_io_thread_pool, an_interrupt_reaches_a_waiting_or_a_busy_thread_once_per_flag)
{
    pool_owner o;
    o.pool.set_max_threads(1);
    EXPECT_TRUE(o.wait_until([&] { return o.pool.num_idle_threads() == 1; }));
    {
        std::lock_guard lock(o.mutex);
        o.pool.interrupt();
    }
    EXPECT_TRUE(o.wait_until([&] {
        std::lock_guard lock(o.mutex);
        return o.interrupted == 1;
    }));

    // Busy at the gate: no thread waits, so nothing is signalled, yet the flag is kept for the
    // thread's next wait; a second interrupt before then adds nothing.
    o.queue_jobs(1);
    EXPECT_TRUE(o.wait_until([&] {
        std::lock_guard lock(o.mutex);
        return o.running == 1;
    }));
    {
        std::lock_guard lock(o.mutex);
        EXPECT_EQ(o.pool.num_idle_threads(), 0);
        o.pool.interrupt();
        o.pool.interrupt();
    }
    o.open_gate();
    EXPECT_TRUE(o.wait_until([&] {
        std::lock_guard lock(o.mutex);
        return o.done == 1 && o.interrupted == 2;
    }));
    // Idle again means that the thread has been through its waits, so a flag counted twice would
    // have made the total three by now.
    EXPECT_TRUE(o.wait_until([&] { return o.pool.num_idle_threads() == 1; }));
    std::lock_guard lock(o.mutex);
    EXPECT_EQ(o.interrupted, 2);
}

TEST(disk_io_thread_pool, waking_for_fewer_jobs_than_idle_threads_runs_each_job)
{
    pool_owner o;
    o.open_gate();
    o.pool.set_max_threads(4);
    o.queue_jobs(4);
    EXPECT_TRUE(o.wait_until([&] { return o.pool.num_threads() == 4 && o.pool.num_idle_threads() == 4; }));
    for (int round = 1; round <= 3; ++round)
    {
        o.queue_jobs(round);
        EXPECT_TRUE(o.wait_until([&] {
            std::lock_guard lock(o.mutex);
            return o.pool.queue().empty();
        }));
    }
    EXPECT_TRUE(o.wait_until([&] {
        std::lock_guard lock(o.mutex);
        return o.done == 4 + 1 + 2 + 3;
    }));
}

TEST(disk_io_thread_pool, retires_idle_threads_but_never_the_last)
{
    pool_owner o(50ms);
    o.run_network_thread();
    o.pool.set_max_threads(4);
    o.queue_jobs(4);
    EXPECT_EQ(o.pool.num_threads(), 4);
    o.open_gate();
    EXPECT_TRUE(o.wait_until([&] { return o.pool.num_threads() == 1; }));
    // Six idle periods, ample time for the last thread to retire if the pool allowed it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(o.pool.num_threads(), 1);
}

TEST(disk_io_thread_pool, abort_is_final)
{
    pool_owner o;
    o.pool.set_max_threads(2);
    o.pool.abort(true);
    EXPECT_EQ(o.pool.num_threads(), 0);
    o.pool.abort(true);
    // Jobs and a higher maximum after the abort must not start a thread, so these jobs simply stay
    // queued.
    o.queue_jobs(3);
    o.pool.set_max_threads(5);
    EXPECT_EQ(o.pool.num_threads(), 0);
}

TEST(disk_io_thread_pool, stress_of_jobs_interrupts_and_resizes)
{
    pool_owner o;
    o.open_gate();
    o.pool.set_max_threads(4);
    for (int round = 0; round < 50; ++round)
    {
        o.queue_jobs(20);
        // Rounds 0, 7, 14 and 21 set the maximum to 1, 4, 3 and 2, and then it repeats. It is
        // never zero, so a thread remains to finish the 50 * 20 = 1000 jobs.
        if (round % 7 == 0) o.pool.set_max_threads(1 + round % 4);
        if (round % 5 == 0)
        {
            std::lock_guard lock(o.mutex);
            o.pool.interrupt();
        }
    }
    EXPECT_TRUE(o.wait_until([&] {
        std::lock_guard lock(o.mutex);
        return o.done == 1000;
    }));
    EXPECT_LE(o.pool.num_threads(), 4);
}
