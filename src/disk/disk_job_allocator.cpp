// Taking and recycling job records.
#include "quillon/aux/disk_job_allocator.hpp"

namespace quillon::aux {

namespace {

// The first block is small, for sessions that barely touch the disk; later blocks are larger.
constexpr int first_block_jobs = 32;
constexpr int later_block_jobs = 100;

} // namespace

disk_job_allocator::disk_job_allocator() : m_job_pool(sizeof(disk_job), first_block_jobs) {}

void* disk_job_allocator::take_chunk(bool is_read, bool is_write)
{
    std::lock_guard lock(m_mutex);
    void* const chunk = m_job_pool.malloc();
    if (chunk == nullptr) throw std::bad_alloc();
    m_job_pool.set_next_size(later_block_jobs);
    ++m_jobs_in_use;
    if (is_read) ++m_read_jobs;
    if (is_write) ++m_write_jobs;
    return chunk;
}

void disk_job_allocator::free_jobs(std::span<disk_job*> jobs)
{
    if (jobs.empty()) return;
    int reads = 0;
    int writes = 0;
    // Storages and handlers may do real work when dropped; keep that outside the lock.
    for (disk_job* j : jobs)
    {
        reads += j->kind() == job_kind::read;
        writes += j->kind() == job_kind::write;
        j->~disk_job();
    }
    std::lock_guard lock(m_mutex);
    m_read_jobs -= reads;
    m_write_jobs -= writes;
    m_jobs_in_use -= static_cast<int>(jobs.size());
    for (disk_job* j : jobs) m_job_pool.free(j);
}

int disk_job_allocator::jobs_in_use() const
{
    std::lock_guard lock(m_mutex);
    return m_jobs_in_use;
}

int disk_job_allocator::read_jobs_in_use() const
{
    std::lock_guard lock(m_mutex);
    return m_read_jobs;
}

int disk_job_allocator::write_jobs_in_use() const
{
    std::lock_guard lock(m_mutex);
    return m_write_jobs;
}

} // namespace quillon::aux
