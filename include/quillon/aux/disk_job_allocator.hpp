// Job records of a threaded back end: recycled through a pool and counted for the statistics.
#pragma once

#include "quillon/aux/disk_job.hpp"

#include <boost/pool/pool.hpp>

#include <mutex>
#include <new>
#include <span>

namespace quillon::aux {

class disk_job_allocator
{
public:
    disk_job_allocator();
    disk_job_allocator(disk_job_allocator const&) = delete;
    disk_job_allocator& operator=(disk_job_allocator const&) = delete;

    // Throws std::bad_alloc when no record can be had.
    template <typename Action>
    disk_job* allocate_job(disk_job_flags_t flags, std::shared_ptr<void> storage, Action&& action)
    {
        constexpr bool is_read = std::is_same_v<std::decay_t<Action>, job::read>;
        constexpr bool is_write = std::is_same_v<std::decay_t<Action>, job::write>;
        void* const chunk = take_chunk(is_read, is_write);
        return new (chunk) disk_job(flags, disk_job_action(std::forward<Action>(action)), std::move(storage));
    }

    // Destroys the jobs (dropping their storages and handlers) and recycles their records.
    void free_jobs(std::span<disk_job*> jobs);

    int jobs_in_use() const;
    int read_jobs_in_use() const;
    int write_jobs_in_use() const;

private:
    void* take_chunk(bool is_read, bool is_write);

    int m_jobs_in_use = 0;
    int m_read_jobs = 0;
    int m_write_jobs = 0;
    mutable std::mutex m_mutex;
    boost::pool<> m_job_pool;
};

} // namespace quillon::aux
