// Finished jobs on their way to the network thread: at most one run of their handlers is posted
// at a time, however many disk threads finish jobs meanwhile.
#pragma once

#include "quillon/aux/disk_job.hpp"
#include "quillon/aux/tailqueue.hpp"

#include <functional>
#include <mutex>
#include <span>

namespace boost::asio {
class io_context;
}

namespace quillon::aux {

class counters;

class completed_job_queue
{
public:
    using free_function = std::function<void(std::span<disk_job*>)>;

    completed_job_queue(counters& cnt, free_function free_jobs) : m_counters(cnt), m_free_jobs(std::move(free_jobs)) {}

    void append_completed(boost::asio::io_context& ios, tailqueue<disk_job> jobs);
    // For jobs that will not run: they complete with "operation aborted" and fatal_disk_error.
    void complete_aborted(boost::asio::io_context& ios, disk_job* j);
    void complete_all_aborted(boost::asio::io_context& ios, tailqueue<disk_job> jobs);

    // On the network thread: calls every handler taken and frees the jobs in batches. When a
    // handler throws, the exception goes on and the later jobs run in the next posted run.
    void run_completion_handlers();

    // Frees this many jobs per call of the free function.
    static constexpr int free_batch = 64;

private:
    // Mutex held: true when a run is to be posted, which is then marked as posted.
    bool claim_run();
    // Without the mutex.
    void post_run(boost::asio::io_context& ios);

    counters& m_counters;
    free_function m_free_jobs;
    std::mutex m_mutex;
    tailqueue<disk_job> m_jobs;
    bool m_posted = false;
    boost::asio::io_context* m_ios = nullptr;
};

} // namespace quillon::aux
