// The fence between a storage's whole-storage jobs and its reads, writes and hashes.
#include "quillon/aux/disk_job_fence.hpp"

#include "quillon/aux/counters.hpp"

namespace quillon::aux {

namespace {

// Lets a whole-storage job run alone: it starts only once the storage has no job in progress, and
// jobs arriving after it wait behind it in order. Ordinary jobs enter through is_blocked and fence
// jobs through raise_fence, and each job let in must come back through job_complete, which lowers
// the outstanding count and releases waiting jobs. The counts and the blocked queue share one
// mutex.
bool is_fence(disk_job const* j) noexcept { return (j->flags & disk_job_flags::fence) != disk_job_flags_t{}; }

} // namespace

// Returns 0 when the caller must queue the job now, and 1 when the fence keeps it until a later
// completion releases it.
int disk_job_fence::raise_fence(disk_job* j, counters& cnt)
{
    j->flags |= disk_job_flags::fence;
    std::lock_guard lock(m_mutex);
    ++m_has_fence;
    if (m_has_fence == 1 && m_outstanding_jobs == 0)
    {
        j->flags |= disk_job_flags::in_progress;
        ++m_outstanding_jobs;
        return 0;
    }
    m_blocked_jobs.push_back(j);
    // The matching decrease is the caller's, by the number job_complete returns.
    cnt.inc_stats_counter(counters::blocked_disk_jobs, 1);
    return 1;
}

bool disk_job_fence::is_blocked(disk_job* j, counters& cnt)
{
    std::lock_guard lock(m_mutex);
    if (m_has_fence == 0)
    {
        j->flags |= disk_job_flags::in_progress;
        ++m_outstanding_jobs;
        return false;
    }
    m_blocked_jobs.push_back(j);
    cnt.inc_stats_counter(counters::blocked_disk_jobs, 1);
    return true;
}

bool disk_job_fence::has_fence() const
{
    std::lock_guard lock(m_mutex);
    return m_has_fence != 0;
}

int disk_job_fence::num_blocked() const
{
    std::lock_guard lock(m_mutex);
    return m_blocked_jobs.size();
}

// The release callback runs with the mutex held, so it should only hand the job on.
template <typename Release>
int disk_job_fence::complete(disk_job* j, Release&& release)
{
    std::lock_guard lock(m_mutex);
    j->flags &= ~disk_job_flags::in_progress;
    --m_outstanding_jobs;

    auto const let_through = [&](disk_job* next) {
        next->flags |= disk_job_flags::in_progress;
        ++m_outstanding_jobs;
        release(next);
    };

    if (!is_fence(j))
    {
        // The storage fell idle: the first blocked job is the fence that waited for this.
        if (m_outstanding_jobs == 0 && m_has_fence != 0 && !m_blocked_jobs.empty())
        {
            let_through(m_blocked_jobs.pop_front());
            return 1;
        }
        return 0;
    }

    --m_has_fence;
    int released = 0;
    // With R1, R2, F, R3 blocked, R1 and R2 go through, F returns to the front and the result is
    // 2; R3 stays behind F.
    while (!m_blocked_jobs.empty())
    {
        disk_job* const next = m_blocked_jobs.pop_front();
        if (!is_fence(next))
        {
            let_through(next);
            ++released;
            continue;
        }
        if (m_outstanding_jobs == 0 && released == 0)
        {
            let_through(next);
            return 1;
        }
        m_blocked_jobs.push_front(next);
        return released;
    }
    return released;
}

int disk_job_fence::job_complete(disk_job* j, std::function<void(disk_job*)> const& release)
{
    return complete(j, release);
}

int disk_job_fence::job_complete(disk_job* j, tailqueue<disk_job>& jobs)
{
    return complete(j, [&jobs](disk_job* next) {
        // A released fence goes ahead of jobs already in the caller's list.
        if (is_fence(next))
            jobs.push_front(next);
        else
            jobs.push_back(next);
    });
}

} // namespace quillon::aux
