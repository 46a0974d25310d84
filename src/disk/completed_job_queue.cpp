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
    {
        std::lock_guard lock(m_mutex);
        m_ios = &ios;
        m_jobs.append(std::move(jobs));
        if (!claim_run()) return;
    }
    post_run(ios);
}

bool completed_job_queue::claim_run()
{
    if (m_posted || m_jobs.empty()) return false;
    m_posted = true;
    return true;
}

void completed_job_queue::post_run(boost::asio::io_context& ios)
{
    // Outside the lock: the post wakes the network thread, which would otherwise find the lock
    // still held when it runs the handlers. Posted even on the network thread, so a handler never
    // runs inside the call that finished it.
    boost::asio::post(ios, [this] { run_completion_handlers(); });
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
    auto const free_batch_jobs = [&] {
        if (in_batch > 0) m_free_jobs(std::span(batch.data(), in_batch));
        in_batch = 0;
    };
    while (disk_job* const j = jobs.pop_front())
    {
        try
        {
            j->call_callback();
        }
        catch (...)
        {
            // The throwing job is done; the ones after it keep their place for the next run.
            batch[in_batch++] = j;
            free_batch_jobs();
            boost::asio::io_context* post_to = nullptr;
            {
                std::lock_guard lock(m_mutex);
                jobs.append(std::move(m_jobs));
                m_jobs = std::move(jobs);
                if (claim_run()) post_to = m_ios;
            }
            if (post_to != nullptr) post_run(*post_to);
            throw;
        }
        batch[in_batch++] = j;
        if (in_batch == batch.size()) free_batch_jobs();
    }
    free_batch_jobs();
}

} // namespace quillon::aux
