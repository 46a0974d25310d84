// The bodies of the threaded back ends' shared part; each back end's source instantiates them.
#pragma once

#include "quillon/aux/check_storage_files.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/disk_request.hpp"
#include "quillon/aux/storage_release.hpp"
#include "quillon/aux/threaded_disk_io.hpp"
#include "quillon/settings_pack.hpp"

#include <cstring>
#include <new>
#include <utility>

namespace quillon::aux {

namespace threaded_disk_io_detail {

// Holds the common half of a disk back end: requests become disk_job objects, wait in one of two
// thread pools, and run against a Storage. Derived takes part through derived(), which is asked
// for the thread loop, add_job and add_fence_job. m_job_mutex guards both queues and the job
// counts wherever they are touched here. Job bodies leave errors in j->error and return a status
// byte, for which this constant is the failure value. Jobs met after m_abort is set are completed
// as aborted instead of being queued.
constexpr auto fatal = static_cast<std::uint8_t>(disk_status::fatal_disk_error);
// With close_file_interval 0, the next look is this much later.
constexpr std::chrono::seconds close_file_retry{60};

// The file index is -1 because the failure belongs to no file: memory ran out before the storage
// was asked for anything.
inline storage_error no_buffer_error() noexcept
{
    return storage_error(make_error_code(boost::system::errc::not_enough_memory), file_index_t(-1),
                         operation_t::alloc_cache_piece);
}

// One block read from disk by one call.
inline void count_block_read(counters& stats, int time_counter, disk_clock::time_point start) noexcept
{
    stats.inc_stats_counter(counters::num_blocks_read, 1);
    stats.inc_stats_counter(counters::num_read_ops, 1);
    add_job_time(stats, time_counter, start);
}

} // namespace threaded_disk_io_detail

// Both pools run the same thread_fun and pass themselves in, so the loop knows whose queue to
// serve. Derived is not constructed yet while this runs, so no thread may enter thread_fun from
// here; the thread limits are set separately, in apply_pool_settings. Finished jobs go back to
// m_jobs through the callback given to m_completed.
template <typename Derived, typename Storage, typename FilePool>
threaded_disk_io<Derived, Storage, FilePool>::threaded_disk_io(boost::asio::io_context& ios,
                                                               settings_interface const& settings, counters& cnt)
    : m_settings(settings),
      m_file_pool(settings.get_int(settings_pack::file_pool_size)),
      m_stats(cnt),
      m_ios(ios),
      m_completed(cnt, [this](std::span<disk_job*> jobs) { m_jobs.free_jobs(jobs); }),
      m_general([this](disk_io_thread_pool& pool,
                       disk_io_thread_pool::work_guard w) { derived().thread_fun(pool, std::move(w)); },
                ios),
      m_hashing([this](disk_io_thread_pool& pool,
                       disk_io_thread_pool::work_guard w) { derived().thread_fun(pool, std::move(w)); },
                ios)
{}

template <typename Derived, typename Storage, typename FilePool>
storage_index_t threaded_disk_io<Derived, Storage, FilePool>::add_storage(storage_params const& params,
                                                                          std::shared_ptr<void> const& torrent)
{
    // The custom deleter carries m_ios and the torrent pointer, so destruction of the Storage is
    // left to storage_release instead of a plain delete.
    std::shared_ptr<Storage> s(new Storage(params, m_file_pool), storage_release<Storage>(m_ios, torrent));
    // The reference stays good after s is moved from, because the object itself does not move. It
    // is needed since the index is known only once insert has returned.
    auto& added = *s;
    storage_index_t const index = m_storages.insert(std::move(s));
    added.set_storage_index(index);
    return index;
}

// Reads the current settings each time, so it can be called again after they change. A
// hashing_threads of 0 makes pool_for send hash jobs to the general pool.
template <typename Derived, typename Storage, typename FilePool>
void threaded_disk_io<Derived, Storage, FilePool>::apply_pool_settings()
{
    m_file_pool.resize(m_settings.get_int(settings_pack::file_pool_size));
    m_general.set_max_threads(m_settings.get_int(settings_pack::aio_threads));
    m_hashing.set_max_threads(m_settings.get_int(settings_pack::hashing_threads));
}

// Has to finish before the Derived part is destroyed, because the pool threads run
// derived().thread_fun.
template <typename Derived, typename Storage, typename FilePool>
void threaded_disk_io<Derived, Storage, FilePool>::join_threads()
{
    m_general.join_all();
    m_hashing.join_all();
}

// --- Building jobs -----------------------------------------------------------------------------

template <typename Derived, typename Storage, typename FilePool>
disk_job* threaded_disk_io<Derived, Storage, FilePool>::make_write_job(storage_index_t index, peer_request const& r,
                                                                       char const* buf, write_handler handler,
                                                                       disk_job_flags_t flags)
{
    char* const block = m_buffer_pool.allocate_buffer("receive buffer");
    // Thrown before a job exists, so on this path the handler is never called and the caller
    // learns of the failure from the exception alone.
    if (block == nullptr) throw std::bad_alloc();
    // The data is copied, so the caller may reuse buf as soon as this returns. r.length must fit
    // the pool's buffer as well as the 16-bit buffer_size below.
    std::memcpy(block, buf, static_cast<std::size_t>(r.length));
    job::write w;
    // From here the holder owns the block, and it is given back to the pool if the job is dropped.
    w.buf = disk_buffer_holder(m_buffer_pool, block);
    w.piece = r.piece;
    w.offset = r.start;
    w.buffer_size = static_cast<std::uint16_t>(r.length);
    w.handler = std::move(handler);
    auto* j = make_job(index, flags, std::move(w));
    // A null result means the job was already completed as aborted, with its handler inside it, so
    // the caller must not queue anything.
    if (!m_abort) return j;
    m_completed.complete_aborted(m_ios, j);
    return nullptr;
}

// No buffer is attached here. do_read allocates it when the job runs, so a read waiting in a queue
// ties up no block.
template <typename Derived, typename Storage, typename FilePool>
job::read threaded_disk_io<Derived, Storage, FilePool>::read_action(peer_request const& r, read_handler handler)
{
    job::read a;
    a.buffer_size = static_cast<std::uint16_t>(r.length);
    a.piece = r.piece;
    a.offset = r.start;
    a.handler = std::move(handler);
    return a;
}

// Builds the read for the part of a request that is not in buf yet, where the request crosses a
// block boundary. With 16384-byte blocks, start 20480 and length 16384, in_block is 4096 and first
// is 12288. If have is 1, the job reads 12288 bytes at 20480 into the front of buf. Otherwise it
// reads the remaining 4096 bytes at 32768 into buf from position 12288.
template <typename Derived, typename Storage, typename FilePool>
job::partial_read threaded_disk_io<Derived, Storage, FilePool>::missing_half(peer_request const& r, int have,
                                                                             disk_buffer_holder buf,
                                                                             read_handler handler)
{
    int const in_block = r.start % default_block_size;
    int const first = default_block_size - in_block;
    job::partial_read p;
    p.buf = std::move(buf);
    p.piece = r.piece;
    p.handler = std::move(handler);
    if (have == 1)
    {
        p.buffer_offset = 0;
        p.buffer_size = static_cast<std::uint16_t>(first);
        p.offset = r.start;
    }
    else
    {
        p.buffer_offset = static_cast<std::uint16_t>(first);
        // Positive only if the request reaches into the next block, which callers must make sure
        // of.
        p.buffer_size = static_cast<std::uint16_t>(r.length - first);
        // Steps back to the start of the current block and on by one block: 20480 - 4096 + 16384
        // gives 32768.
        p.offset = r.start - in_block + default_block_size;
    }
    return p;
}

// --- Queues ------------------------------------------------------------------------------------

template <typename Derived, typename Storage, typename FilePool>
disk_io_thread_pool& threaded_disk_io<Derived, Storage, FilePool>::pool_for(disk_job const* j)
{
    bool const hash_kind = j->kind() == job_kind::hash || j->kind() == job_kind::hash2;
    // With no hashing threads a hash job would wait in a queue nobody serves, so it joins the
    // general one.
    return hash_kind && m_hashing.max_threads() > 0 ? m_hashing : m_general;
}

// Reads the queue, so the caller must hold m_job_mutex, as submit_jobs and queue_released do.
template <typename Derived, typename Storage, typename FilePool>
void threaded_disk_io<Derived, Storage, FilePool>::wake(disk_io_thread_pool& pool)
{
    pool.wake_for_queued_jobs();
    pool.on_jobs_queued(pool.queue().size());
}

template <typename Derived, typename Storage, typename FilePool>
void threaded_disk_io<Derived, Storage, FilePool>::submit_jobs()
{
    std::lock_guard lock(m_job_mutex);
    for (auto* pool : {&m_general, &m_hashing})
        if (!pool->queue().empty()) wake(*pool);
}

// Sorts released jobs three ways under one lock: after an abort into aborted, without threads into
// run_here, otherwise into a pool's queue. The caller has to finish the jobs in the first two
// lists itself, once the lock is gone. released is empty afterwards.
template <typename Derived, typename Storage, typename FilePool>
void threaded_disk_io<Derived, Storage, FilePool>::queue_released(job_list& released, job_list& aborted,
                                                                  job_list& run_here)
{
    std::lock_guard lock(m_job_mutex);
    bool general = false;
    bool hashing = false;
    while (auto* j = released.pop_front())
    {
        if (m_abort)
        {
            // The job never runs, so its result is filled in here, as a failed run would have left
            // it.
            j->ret = threaded_disk_io_detail::fatal;
            j->error = aborted_error();
            aborted.push_back(j);
            continue;
        }
        auto& pool = pool_for(j);
        // pool_for picks the hashing pool only when it has threads, so a limit of 0 here means the
        // general pool has none either.
        if (pool.max_threads() == 0)
        {
            run_here.push_back(j);
            continue;
        }
        pool.queue().push_back(j);
        (&pool == &m_general ? general : hashing) = true;
    }
    // Each pool is woken at most once, after all its jobs are queued, however many were released.
    if (general) wake(m_general);
    if (hashing) wake(m_hashing);
}

// Flags matching jobs and leaves them in the queue, so they still come out in order and get
// completed. Only volatile reads of this storage are touched; other hash jobs keep their place and
// their result.
template <typename Derived, typename Storage, typename FilePool>
void threaded_disk_io<Derived, Storage, FilePool>::cancel_volatile_hashes(storage_index_t index)
{
    void const* const s = m_storages[index].get();
    std::lock_guard lock(m_job_mutex);
    for (auto* j = m_hashing.queue().first(); j != nullptr; j = static_cast<disk_job*>(j->next))
        if (j->storage.get() == s && has_flag(j, disk_job_flags::volatile_read)) j->flags |= disk_job_flags::aborted;
}

template <typename Derived, typename Storage, typename FilePool>
auto threaded_disk_io<Derived, Storage, FilePool>::close_oldest_file(time_point now) -> time_point
{
    int const interval = m_settings.get_int(settings_pack::close_file_interval);
    // No file is closed in this case, but a time is still returned, so a setting that is turned on
    // later is noticed at the next look.
    if (interval <= 0) return now + threaded_disk_io_detail::close_file_retry;
    m_file_pool.close_oldest();
    return now + std::chrono::seconds(interval);
}

// --- Running jobs ------------------------------------------------------------------------------

template <typename Derived, typename Storage, typename FilePool>
std::uint8_t threaded_disk_io<Derived, Storage, FilePool>::do_read(disk_job* j)
{
    auto& r = std::get<job::read>(j->action);
    char* const buf = m_buffer_pool.allocate_buffer("send buffer");
    if (buf == nullptr)
    {
        j->error = threaded_disk_io_detail::no_buffer_error();
        return threaded_disk_io_detail::fatal;
    }
    // The job owns the buffer before the read starts, so a failed read does not leak it.
    r.buf = disk_buffer_holder(m_buffer_pool, buf);
    auto const start = disk_clock::now();
    storage_of(j).read(m_settings, {buf, r.buffer_size}, r.piece, r.offset, job_open_mode(j), j->flags, j->error);
    // Failed reads stay out of the block count and the timing.
    if (!j->error) threaded_disk_io_detail::count_block_read(m_stats, counters::disk_read_time, start);
    // A failed read travels in the error alone.
    return 0;
}

template <typename Derived, typename Storage, typename FilePool>
std::uint8_t threaded_disk_io<Derived, Storage, FilePool>::do_partial_read(disk_job* j)
{
    auto& r = std::get<job::partial_read>(j->action);
    auto const start = disk_clock::now();
    // buf already holds the other half of the request, so only the range from buffer_offset on is
    // written. In the example at missing_half that is 4096 bytes from position 12288, or the first
    // 12288 bytes.
    storage_of(j).read(m_settings, {r.buf.data() + r.buffer_offset, r.buffer_size}, r.piece, r.offset, job_open_mode(j),
                       j->flags, j->error);
    if (!j->error) threaded_disk_io_detail::count_block_read(m_stats, counters::disk_read_time, start);
    return 0;
}

template <typename Derived, typename Storage, typename FilePool>
std::uint8_t threaded_disk_io<Derived, Storage, FilePool>::do_check_fastresume(disk_job* j)
{
    auto& a = std::get<job::check_fastresume>(j->action);
    // links is null when async_check_files was given an empty list, and an empty vector stands in
    // for it.
    auto const status = check_storage_files(storage_of(j), m_settings, a.resume_data,
                                            a.links ? *a.links : std::vector<std::string>{}, j->error);
    // The list is of no use after the check, so its memory is freed now rather than when the job
    // is recycled.
    a.links.reset();
    return static_cast<std::uint8_t>(status);
}

// Runs the jobs that act on a storage's files as a whole. Most turn j->error into the status byte
// through status_of, while a move returns the storage's own status.
template <typename Derived, typename Storage, typename FilePool>
std::uint8_t threaded_disk_io<Derived, Storage, FilePool>::do_file_job(disk_job* j)
{
    auto& s = storage_of(j);
    auto const status_of = [j] { return j->error ? threaded_disk_io_detail::fatal : std::uint8_t{0}; };
    switch (j->kind())
    {
    case job_kind::move_storage: {
        auto& a = std::get<job::move_storage>(j->action);
        auto [status, path] = s.move_storage(a.path, a.move_flags, j->error);
        // The path the storage ended up with replaces the requested one in the job, so it can
        // differ from what the caller asked for.
        a.path = std::move(path);
        return static_cast<std::uint8_t>(status);
    }
    case job_kind::release_files:
    case job_kind::stop_torrent: s.release_files(j->error); return status_of();
    case job_kind::delete_files:
        s.delete_files(std::get<job::delete_files>(j->action).flags, j->error);
        return status_of();
    case job_kind::rename_file: {
        auto& a = std::get<job::rename_file>(j->action);
        s.rename_file(a.file_index, a.name, j->error);
        return status_of();
    }
    case job_kind::file_priority:
        s.set_file_priority(m_settings, std::get<job::file_priority>(j->action).prio, j->error);
        // Returns 0 even on failure; the error is found in j->error alone.
        return 0;
    default: return 0;
    }
}

// --- Front ends --------------------------------------------------------------------------------

template <typename Derived, typename Storage, typename FilePool>
void threaded_disk_io<Derived, Storage, FilePool>::async_hash2(storage_index_t index, piece_index_t piece, int offset,
                                                               disk_job_flags_t flags, hash2_handler handler)
{
    // Goes through add_job, unlike the requests below, which act on the storage's files or clear a
    // piece and go through add_fence_job.
    derived().add_job(make_job(index, flags, job::hash2{piece, offset, {}, std::move(handler)}));
}

template <typename Derived, typename Storage, typename FilePool>
void threaded_disk_io<Derived, Storage, FilePool>::async_move_storage(storage_index_t index, std::string path,
                                                                      move_flags_t flags, move_storage_handler handler)
{
    derived().add_fence_job(make_job(index, {}, job::move_storage{std::move(path), flags, std::move(handler)}));
}

template <typename Derived, typename Storage, typename FilePool>
void threaded_disk_io<Derived, Storage, FilePool>::async_release_files(storage_index_t index,
                                                                       std::function<void()> handler)
{
    derived().add_fence_job(make_job(index, {}, job::release_files{std::move(handler)}));
}

template <typename Derived, typename Storage, typename FilePool>
void threaded_disk_io<Derived, Storage, FilePool>::async_check_files(storage_index_t index,
                                                                     add_torrent_params const* resume_data,
                                                                     std::vector<std::string> links,
                                                                     check_files_handler handler)
{
    job::check_fastresume a;
    // An empty list leaves the pointer null, which do_check_fastresume allows for.
    if (!links.empty()) a.links = std::make_unique<std::vector<std::string>>(std::move(links));
    // Only the pointer is stored, so the add_torrent_params must stay alive until the job has run.
    a.resume_data = resume_data;
    a.handler = std::move(handler);
    derived().add_fence_job(make_job(index, {}, std::move(a)));
}

template <typename Derived, typename Storage, typename FilePool>
void threaded_disk_io<Derived, Storage, FilePool>::async_stop_torrent(storage_index_t index,
                                                                      std::function<void()> handler)
{
    // Done before the stop job is added, so that volatile hashes still waiting for this storage
    // are flagged and need not be worked through first.
    cancel_volatile_hashes(index);
    derived().add_fence_job(make_job(index, {}, job::stop_torrent{std::move(handler)}));
}

template <typename Derived, typename Storage, typename FilePool>
void threaded_disk_io<Derived, Storage, FilePool>::async_rename_file(storage_index_t index, file_index_t file,
                                                                     std::string name, rename_file_handler handler)
{
    derived().add_fence_job(make_job(index, {}, job::rename_file{file, std::move(name), std::move(handler)}));
}

template <typename Derived, typename Storage, typename FilePool>
void threaded_disk_io<Derived, Storage, FilePool>::async_delete_files(storage_index_t index, remove_flags_t options,
                                                                      delete_files_handler handler)
{
    // As when stopping, queued volatile hashes are flagged first; their results are no longer
    // wanted once the files go.
    cancel_volatile_hashes(index);
    derived().add_fence_job(make_job(index, {}, job::delete_files{options, std::move(handler)}));
}

template <typename Derived, typename Storage, typename FilePool>
void threaded_disk_io<Derived, Storage, FilePool>::async_set_file_priority(storage_index_t index,
                                                                           std::vector<download_priority_t> priorities,
                                                                           file_priority_handler handler)
{
    // The vector moves into the job, which therefore works on its own list and not on one the
    // caller might change meanwhile.
    derived().add_fence_job(make_job(index, {}, job::file_priority{std::move(priorities), std::move(handler)}));
}

template <typename Derived, typename Storage, typename FilePool>
void threaded_disk_io<Derived, Storage, FilePool>::async_clear_piece(storage_index_t index, piece_index_t piece,
                                                                     clear_piece_handler handler)
{
    derived().add_fence_job(make_job(index, {}, job::clear_piece{piece, std::move(handler)}));
}

template <typename Derived, typename Storage, typename FilePool>
void threaded_disk_io<Derived, Storage, FilePool>::update_stats_counters(counters& c) const
{
    // The pools are reached through a non-const reference so that this const method can call
    // queue(); it only reads the sizes.
    auto& self = const_cast<threaded_disk_io&>(*this);
    {
        // The lock covers the job counts and both queue sizes, so those four values belong to the
        // same moment. The buffer and file pool figures are read after it is released and may be
        // slightly newer.
        std::lock_guard lock(m_job_mutex);
        c.set_value(counters::num_read_jobs, m_jobs.read_jobs_in_use());
        c.set_value(counters::num_write_jobs, m_jobs.write_jobs_in_use());
        c.set_value(counters::num_jobs, m_jobs.jobs_in_use());
        c.set_value(counters::queued_disk_jobs, self.m_general.queue().size() + self.m_hashing.queue().size());
    }
    c.set_value(counters::disk_blocks_in_use, m_buffer_pool.in_use());
    // One snapshot feeds all five file pool counters, instead of asking the pool once for each.
    auto const files = m_file_pool.stats();
    c.set_value(counters::file_pool_hits, files.hits);
    c.set_value(counters::file_pool_misses, files.misses);
    c.set_value(counters::file_pool_thread_stall, files.thread_stalls);
    c.set_value(counters::file_pool_race, files.races);
    c.set_value(counters::file_pool_size, files.size);
}

// The answer comes from the file pool, looked up by storage index, without going through the
// Storage or taking m_job_mutex.
template <typename Derived, typename Storage, typename FilePool>
std::vector<open_file_state> threaded_disk_io<Derived, Storage, FilePool>::get_status(storage_index_t index) const
{
    return m_file_pool.get_status(index);
}

} // namespace quillon::aux
