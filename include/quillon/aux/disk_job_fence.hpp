// Orders one storage's jobs: a fence job waits until every job let through before it has
// completed, and every job after it waits for it. Ordinary jobs run side by side.
#pragma once

#include "quillon/aux/disk_job.hpp"
#include "quillon/aux/tailqueue.hpp"

#include <atomic>
#include <functional>
#include <mutex>

namespace quillon::aux {

class counters;

class disk_job_fence
{
public:
    // 0: run j now; 1: held back until job_complete hands it over.
    int raise_fence(disk_job* j, counters& cnt);
    // True when j was held back; the caller must not queue it.
    bool is_blocked(disk_job* j, counters& cnt);
    bool has_fence() const;

    // Call when j completes. Returns the number of jobs handed over; the caller takes that many
    // off "disk.blocked_disk_jobs". The function runs under the fence's lock and must not call back.
    int job_complete(disk_job* j, std::function<void(disk_job*)> const& release);
    // The same, queuing released jobs: a fence job at the front, others at the back.
    int job_complete(disk_job* j, tailqueue<disk_job>& jobs);

    int num_outstanding_jobs() const noexcept { return m_outstanding_jobs.load(); }
    int num_blocked() const;

private:
    template <typename Release>
    int complete(disk_job* j, Release&& release);

    int m_has_fence = 0;
    tailqueue<disk_job> m_blocked_jobs;
    std::atomic<int> m_outstanding_jobs{0};
    mutable std::mutex m_mutex;
};

} // namespace quillon::aux
