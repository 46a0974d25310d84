// What the threaded disk back ends share: the storages by index, the job records, a general and a
// hashing thread pool behind one job mutex, the completion queue, the jobs that only touch files
// and the front ends that only queue a job. A back end derives from it with itself as `Derived`
// and keeps how it reads, writes, hashes, completes and stops; it provides `add_job`,
// `add_fence_job`, `execute_job` and `thread_fun`, which the base calls without a virtual call.
#pragma once

#include "quillon/aux/completed_job_queue.hpp"
#include "quillon/aux/disk_buffer_pool.hpp"
#include "quillon/aux/disk_interface_overrides.hpp"
#include "quillon/aux/disk_io_thread_pool.hpp"
#include "quillon/aux/disk_job_allocator.hpp"
#include "quillon/aux/storage_slots.hpp"
#include "quillon/disk_interface.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quillon::aux {

// Where a disk thread completing a batch of finished jobs is, for a back end's completion hook.
enum class completion_step : std::uint8_t
{
    // The batch finished; the completion lock is not taken yet.
    finished,
    // Completion lock held: a job of the batch has just told its storage's fence, which let
    // `released` held jobs through; the batch is not handed on yet.
    fence_told,
};

template <typename Derived, typename Storage, typename FilePool>
class threaded_disk_io : public disk_interface
{
public:
    QUILLON_DISK_FILE_OVERRIDES

    void update_stats_counters(counters& c) const override;
    std::vector<open_file_state> get_status(storage_index_t storage) const override;
    void submit_jobs() override;

    // For tests only: called on the completing thread at each `completion_step`, so that a test
    // can hold one disk thread where another could overtake it. A hook may wait only for a
    // bounded time: at `fence_told` every other thread that completes jobs, the network thread
    // too, waits on the completion lock meanwhile. Unset, it costs one test of an empty function
    // per step. Set before the first job is issued.
    void set_completion_hook(std::function<void(completion_step, int released)> hook)
    {
        m_completion_hook = std::move(hook);
    }

protected:
    using job_list = tailqueue<disk_job>;
    using time_point = std::chrono::steady_clock::time_point;

    threaded_disk_io(boost::asio::io_context& ios, settings_interface const& settings, counters& cnt);
    ~threaded_disk_io() override = default;

    Storage& storage(storage_index_t index) const { return *m_storages[index]; }
    static Storage& storage_of(disk_job const* j) noexcept { return *static_cast<Storage*>(j->storage.get()); }
    template <typename Action>
    disk_job* make_job(storage_index_t index, disk_job_flags_t flags, Action&& action)
    {
        return m_jobs.allocate_job(flags, storage(index).shared_from_this(), std::forward<Action>(action));
    }

    // A new storage of `torrent` in a free slot; the caller returns it in a holder.
    storage_index_t add_storage(storage_params const& params, std::shared_ptr<void> const& torrent);
    // The file pool's and the thread pools' sizes from the settings.
    void apply_pool_settings();
    // Aborts both pools and joins every thread, also those an abort without waiting left leaving:
    // the back end's destructor calls it before its own members go.
    void join_threads();

    // The job of a block write, its bytes copied into a disk buffer (std::bad_alloc when none is
    // left); nullptr past the abort, the job then completed as aborted.
    disk_job* make_write_job(storage_index_t storage, peer_request const& r, char const* buf, write_handler handler,
                             disk_job_flags_t flags);
    // A checked request's read job.
    static job::read read_action(peer_request const& r, read_handler handler);
    // Of a read across two blocks of which one is in `buf` already (`have`: 1 the second, 2 the
    // first), the job that reads the other half from disk into the same buffer.
    static job::partial_read missing_half(peer_request const& r, int have, disk_buffer_holder buf,
                                          read_handler handler);

    // Job mutex held. The pool whose queue the job joins.
    disk_io_thread_pool& pool_for(disk_job const* j);
    // Job mutex held. Wakes the pool's threads for its queue.
    static void wake(disk_io_thread_pool& pool);
    // Jobs a fence released, job mutex not held: queued on their pool, or moved to `run_here`
    // where the pool has no threads, for the caller to run once its completions are handed on;
    // past the abort each is failed as aborted and moved to `aborted`.
    void queue_released(job_list& released, job_list& aborted, job_list& run_here);
    // Queued hash jobs of the storage that only read to verify are not worth running any more.
    void cancel_volatile_hashes(storage_index_t storage);
    // Closes the least used open file; the time of the next look.
    time_point close_oldest_file(time_point now);

    // Jobs run on a disk thread: a block read, the disk half of a read, the start-up check, and
    // the jobs that only work on the storage's files (moves, releases, deletes, renames, file
    // priorities), each returning the job's status.
    std::uint8_t do_read(disk_job* j);
    std::uint8_t do_partial_read(disk_job* j);
    std::uint8_t do_check_fastresume(disk_job* j);
    std::uint8_t do_file_job(disk_job* j);

    std::atomic<bool> m_abort{false};
    int m_running_threads = 0;
    mutable std::mutex m_job_mutex;
    settings_interface const& m_settings;
    FilePool m_file_pool;
    disk_job_allocator m_jobs;
    disk_buffer_pool m_buffer_pool;
    counters& m_stats;
    boost::asio::io_context& m_ios;
    completed_job_queue m_completed;
    storage_slots<std::shared_ptr<Storage>> m_storages;
    disk_io_thread_pool m_general;
    disk_io_thread_pool m_hashing;
    // Held from telling a batch of finished jobs' fences through handing the batch on, so that a
    // job a fence releases can never be handed on before a job it waited for that finished on
    // another thread. Taken before a fence's, the cache's, the hashed pieces', the buffer pool's,
    // the job mutex and the completed-job queue's, and never while any of them is held; released
    // before released jobs are queued or run, hashers kicked or flushes asked for, which may
    // complete jobs on the same thread. Nothing but a test's completion hook waits while it is held.
    std::mutex m_completion_mutex;
    std::function<void(completion_step, int)> m_completion_hook;

private:
    Derived& derived() noexcept { return static_cast<Derived&>(*this); }
};

} // namespace quillon::aux
