// Job records and their coalesced completion on the network thread.
#include "quillon/aux/completed_job_queue.hpp"
#include "quillon/aux/disk_job_allocator.hpp"

#include "quillon/aux/counters.hpp"
#include "run_posted.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <set>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace aux = quillon::aux;
using quillon::disk_job_flags_t;
using quillon::storage_error;

// Checks the allocator's totals per job kind, that freed records are handed out again, and that a
// job shares ownership of its storage only until it is freed.
TEST(disk_job_allocator, counts_kinds_and_reuses_freed_records)
{
    aux::disk_job_allocator alloc;
    auto storage = std::make_shared<int>(1);
    std::vector<aux::disk_job*> jobs;
    jobs.push_back(alloc.allocate_job(disk_job_flags_t{}, storage, aux::job::read{}));
    jobs.push_back(alloc.allocate_job(disk_job_flags_t{}, storage, aux::job::write{}));
    jobs.push_back(alloc.allocate_job(disk_job_flags_t{}, storage, aux::job::hash{}));
    EXPECT_EQ(alloc.jobs_in_use(), 3);
    EXPECT_EQ(alloc.read_jobs_in_use(), 1);
    EXPECT_EQ(alloc.write_jobs_in_use(), 1);
    // Four owners: the local pointer and one reference in each of the three jobs.
    EXPECT_EQ(storage.use_count(), 4);
    EXPECT_EQ(jobs[0]->error.file(), quillon::file_index_t(-1));
    EXPECT_EQ(jobs[0]->error.operation, quillon::operation_t::unknown);

    // Past the first block of 32 and into the next.
    for (int i = 0; i < 40; ++i) jobs.push_back(alloc.allocate_job(disk_job_flags_t{}, storage, aux::job::hash2{}));
    // 3 + 40 = 43 jobs, so the first 32 records are used up and 11 come from the next block.
    EXPECT_EQ(alloc.jobs_in_use(), 43);
    aux::disk_job* const freed = jobs.back();
    // The span points at the vector's own last element, so the element is popped only after the
    // call. The next allocation must then return the same address.
    alloc.free_jobs(std::span(&jobs.back(), 1));
    jobs.pop_back();
    EXPECT_EQ(alloc.allocate_job(disk_job_flags_t{}, storage, aux::job::read{}), freed);
    // The record is live again, now as a read job, so it goes back into the list to be freed with
    // the other 42.
    jobs.push_back(freed);

    alloc.free_jobs(std::span<aux::disk_job*>());
    alloc.free_jobs(jobs);
    EXPECT_EQ(alloc.jobs_in_use(), 0);
    EXPECT_EQ(alloc.read_jobs_in_use(), 0);
    EXPECT_EQ(alloc.write_jobs_in_use(), 0);
    EXPECT_EQ(storage.use_count(), 1);
}

namespace {

using quillon::test::run_posted;

// Wires a queue to an allocator: the queue passes finished jobs to the callback, which notes the
// batch size and returns the records. Neither vector is locked, so only one thread may run the
// io_context. The queue is declared last because its constructor takes the counters and its
// callback uses the members above it; it is also destroyed first.
struct queue_fixture
{
    queue_fixture()
        : queue(cnt, [this](std::span<aux::disk_job*> js) {
              batches.push_back(static_cast<int>(js.size()));
              alloc.free_jobs(js);
          })
    {}

    // The handler appends the piece number to the order list, which shows later which completions
    // ran and in what sequence. The last test calls this from several threads at once, so it
    // touches nothing but the allocator until the handler runs.
    aux::disk_job* clear_piece_job(int piece)
    {
        return alloc.allocate_job(
            disk_job_flags_t{}, nullptr,
            aux::job::clear_piece{quillon::piece_index_t(piece),
                                  [this](quillon::piece_index_t p) { order.push_back(static_cast<int>(p)); }});
    }

    boost::asio::io_context ios;
    aux::counters cnt;
    aux::disk_job_allocator alloc;
    std::vector<int> batches;
    std::vector<int> order;
    aux::completed_job_queue queue;
};

} // namespace

TEST(completed_job_queue, one_run_for_many_appends_freed_in_batches)
{
    queue_fixture f;
    // Appending an empty list must not post a run, hence zero handlers below.
    f.queue.append_completed(f.ios, {});
    EXPECT_EQ(run_posted(f.ios), 0u);

    for (int i = 0; i < 130; ++i)
    {
        aux::tailqueue<aux::disk_job> one;
        one.push_back(f.clear_piece_job(i));
        f.queue.append_completed(f.ios, std::move(one));
    }
    // Appending alone runs no handler; they wait for the io_context to be polled.
    EXPECT_TRUE(f.order.empty());
    // All 130 appends came before the first poll, so they share one posted run, and the counter
    // goes up once, not 130 times.
    EXPECT_EQ(run_posted(f.ios), 1u);
    EXPECT_EQ(f.cnt[aux::counters::on_disk_counter], 1);
    ASSERT_EQ(f.order.size(), 130u);
    for (int i = 0; i < 130; ++i) EXPECT_EQ(f.order[static_cast<std::size_t>(i)], i);
    // Jobs are freed in groups of at most 64: 130 = 64 + 64 + 2.
    EXPECT_EQ(f.batches, (std::vector<int>{64, 64, 2}));
    EXPECT_EQ(f.alloc.jobs_in_use(), 0);
}

TEST(completed_job_queue, aborted_jobs_complete_with_operation_aborted)
{
    queue_fixture f;
    quillon::disk_status_t status{};
    storage_error error;
    // Starts as true, so ending as false shows that a read handler ran and was given an empty
    // buffer.
    bool buffer = true;
    auto* check = f.alloc.allocate_job(
        disk_job_flags_t{}, nullptr,
        aux::job::check_fastresume{nullptr, nullptr, [&](quillon::disk_status_t s, storage_error const& e) {
                                       status = s;
                                       error = e;
                                   }});
    f.queue.complete_aborted(f.ios, check);
    aux::tailqueue<aux::disk_job> reads;
    for (int i = 0; i < 2; ++i)
    {
        aux::job::read r;
        r.handler = [&](quillon::disk_buffer_holder b, storage_error const& e) {
            buffer = buffer && static_cast<bool>(b);
            EXPECT_EQ(e.ec, boost::asio::error::operation_aborted);
        };
        reads.push_back(f.alloc.allocate_job(disk_job_flags_t{}, nullptr, std::move(r)));
    }
    // The flag is not set beforehand, so the error the handlers get does not depend on the jobs
    // having been marked by this test.
    EXPECT_TRUE((reads.first()->flags & quillon::disk_job_flags::aborted) == disk_job_flags_t{});
    f.queue.complete_all_aborted(f.ios, std::move(reads));
    EXPECT_EQ(run_posted(f.ios), 1u);
    EXPECT_EQ(status, quillon::disk_status::fatal_disk_error);
    EXPECT_EQ(error.ec, boost::asio::error::operation_aborted);
    EXPECT_EQ(error.file(), quillon::file_index_t(-1));
    EXPECT_EQ(error.operation, quillon::operation_t::unknown);
    EXPECT_FALSE(buffer);
    // The check job and both reads were completed by separate calls but finish in one run and are
    // freed as one batch.
    EXPECT_EQ(f.batches, std::vector<int>{3});
}

TEST(completed_job_queue, a_throwing_handler_loses_no_later_completion)
{
    queue_fixture f;
    aux::tailqueue<aux::disk_job> jobs;
    jobs.push_back(f.clear_piece_job(0));
    // The throwing job sits in the middle, so there is one completion before it and one after it
    // to account for.
    jobs.push_back(f.alloc.allocate_job(quillon::disk_job_flags_t{}, nullptr,
                                        aux::job::release_files{[] { throw std::runtime_error("handler"); }}));
    jobs.push_back(f.clear_piece_job(2));
    f.queue.append_completed(f.ios, std::move(jobs));
    f.ios.restart();
    // Asio lets a handler's exception leave the poll call, so the run ends here with the third job
    // still to be completed.
    EXPECT_THROW(f.ios.poll_one(), std::runtime_error);
    EXPECT_EQ(f.order, std::vector<int>{0});
    // Job 0 and the job that threw are both freed; the throw does not leak its record.
    EXPECT_EQ(f.batches, std::vector<int>{2});
    // The remaining job arrives in a further run, with no new append needed to trigger it.
    EXPECT_EQ(run_posted(f.ios), 1u);
    EXPECT_EQ(f.order, (std::vector<int>{0, 2}));
    EXPECT_EQ(f.alloc.jobs_in_use(), 0);
}

TEST(completed_job_queue, appends_from_disk_threads_while_handlers_run_lose_none)
{
    // Each run is claimed under the lock and posted after it: a run that starts before the post of
    // the next one still leaves every later append with a run of its own.
    queue_fixture f;
    constexpr int threads = 4;
    constexpr int per_thread = 500;
    // These threads allocate and append while the main thread plays the network thread and runs
    // the handlers.
    std::vector<std::thread> disk_threads;
    for (int t = 0; t < threads; ++t)
        disk_threads.emplace_back([&f, t] {
            for (int i = 0; i < per_thread; ++i)
            {
                aux::tailqueue<aux::disk_job> one;
                one.push_back(f.clear_piece_job(t * per_thread + i));
                f.queue.append_completed(f.ios, std::move(one));
            }
        });
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The order list can be read without a lock because handlers run only on this thread. The
    // deadline turns a lost completion into a failed count below, not an endless loop.
    while (f.order.size() < std::size_t{threads * per_thread} && std::chrono::steady_clock::now() < deadline)
    {
        // Running out of work stops the io_context, and a stopped one returns at once, so each
        // round restarts it.
        f.ios.restart();
        f.ios.run_for(std::chrono::milliseconds(10));
    }
    for (auto& t : disk_threads) t.join();
    // With the threads joined nothing more can be appended; this last poll collects what was
    // posted after the loop ended.
    f.ios.restart();
    f.ios.poll();
    ASSERT_EQ(f.order.size(), std::size_t{threads * per_thread});
    // Dividing by 500 gives the thread, so piece 1203 belongs to thread 2. Threads may interleave
    // freely, but each one's pieces must rise strictly; with the total of 2000 this rules out
    // duplicates as well as losses. Starting at -1 lets piece 0 pass.
    std::vector<int> last(threads, -1);
    for (int const piece : f.order)
    {
        int& previous = last[static_cast<std::size_t>(piece / per_thread)];
        EXPECT_GT(piece, previous);
        previous = piece;
    }
    EXPECT_EQ(f.alloc.jobs_in_use(), 0);
}
