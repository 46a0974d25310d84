// Handing finished jobs to the network thread in coalesced runs.
#include "quillon/aux/completed_job_queue.hpp"

#include "quillon/aux/counters.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <array>

namespace quillon::aux {

namespace {

void mark_aborted(disk_job* j) noexcept
{
    j->flags |= disk_job_flags::aborted;
    j->ret = static_cast<std::uint8_t>(disk_status::fatal_disk_error);
    j->error =
        storage_error(make_error_code(boost::asio::error::operation_aborted), file_index_t(-1), operation_t::unknown);
}

} // namespace

void completed_job_queue::append_completed(boost::asio::io_context& ios, tailqueue<disk_job> jobs)
{
    std::lock_guard lock(m_mutex);
    m_jobs.append(std::move(jobs));
    if (m_posted || m_jobs.empty()) return;
    // Posted even on the network thread, so a handler never runs inside the call that finished it.
    boost::asio::post(ios, [this] { run_completion_handlers(); });
    m_posted = true;
}

void completed_job_queue::complete_aborted(boost::asio::io_context& ios, disk_job* j)
{
    mark_aborted(j);
    tailqueue<disk_job> one;
    one.push_back(j);
    append_completed(ios, std::move(one));
}

void completed_job_queue::complete_all_aborted(boost::asio::io_context& ios, tailqueue<disk_job> jobs)
{
    for (disk_job* j = jobs.first(); j != nullptr; j = j->next) mark_aborted(j);
    append_completed(ios, std::move(jobs));
}

void completed_job_queue::run_completion_handlers()
{
    m_counters.inc_stats_counter(counters::on_disk_counter, 1);
    tailqueue<disk_job> jobs;
    {
        std::lock_guard lock(m_mutex);
        m_posted = false;
        jobs = m_jobs.take_all();
    }
    std::array<disk_job*, free_batch> batch;
    std::size_t in_batch = 0;
    for (disk_job* j = jobs.first(); j != nullptr;)
    {
        disk_job* const next = j->next;
        j->call_callback();
        batch[in_batch++] = j;
        if (in_batch == batch.size())
        {
            m_free_jobs(batch);
            in_batch = 0;
        }
        j = next;
    }
    if (in_batch > 0) m_free_jobs(std::span(batch.data(), in_batch));
}

} // namespace quillon::aux
