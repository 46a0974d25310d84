// The default disk back end: positional reads and writes through a pool of open files, written
// blocks parked in a write-back cache and hashed there, jobs run on a general and a hashing
// thread pool, finished jobs handed back to the network thread.
#pragma once

#include "quillon/aux/disk_cache.hpp"
#include "quillon/aux/file_pool.hpp"
#include "quillon/aux/hashed_piece_cache.hpp"
#include "quillon/aux/pread_storage.hpp"
#include "quillon/aux/threaded_disk_io.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillon::aux {

struct hash_layout;

class pread_disk_io final : public threaded_disk_io<pread_disk_io, pread_storage, file_pool>
{
public:
    pread_disk_io(boost::asio::io_context& ios, settings_interface const& settings, counters& cnt);
    ~pread_disk_io() override;

    QUILLON_DISK_STORAGE_OVERRIDES
    QUILLON_DISK_BLOCK_OVERRIDES

    void update_stats_counters(counters& c) const override;
    void abort(bool wait) override;
    void settings_updated() override;

    // For tests only: called on the thread that ran a deferred flush of the storage, right after
    // it, while the thread still holds the storage. A hook may wait only for a bounded time. Unset,
    // it costs one test of an empty function per flush. Set before the first job is issued.
    void set_deferred_flush_hook(std::function<void(storage_index_t)> hook) { m_deferred_flush_hook = std::move(hook); }
    // For tests only: the cache's step hook (see disk_cache::set_step_hook).
    void set_cache_step_hook(std::function<void(cache_step, storage_index_t, piece_index_t)> hook)
    {
        m_cache.set_step_hook(std::move(hook));
    }

private:
    friend threaded_disk_io;

    void add_job(disk_job* j);
    void add_fence_job(disk_job* j);
    void immediate_execute();
    void execute_job(disk_job* j);
    std::uint8_t do_job(disk_job* j);
    void add_completed_jobs(job_list jobs);
    void complete_aborted(disk_job* j);
    // Jobs the cache dropped: aborted, and finished with their storages' fences.
    void complete_dropped(job_list jobs);

    void thread_fun(disk_io_thread_pool& pool, disk_io_thread_pool::work_guard work);
    void final_flush();

    // Serving reads from the cache: true when the job is done.
    bool read_from_cache(disk_job* j);
    std::uint8_t do_hash(disk_job* j);
    // The assisted hash routine: continues the cached piece's SHA-1 from `cursor` and fills the
    // missing block hashes, reading from disk only the blocks the cache does not hold.
    int hash_with_cache(disk_job* j, hash_layout const& layout, hasher& running, int cursor,
                        std::span<char const* const> blocks);
    std::uint8_t do_hash2(disk_job* j);
    std::uint8_t do_check_fastresume(disk_job* j);
    std::uint8_t do_clear_piece(disk_job* j);

    // Parks a write in the cache and returns the cache's result bits, start_hashing also set for a
    // v2 storage. A duplicate block goes to `duplicate`, for the caller to complete through its
    // storage's fence.
    int cache_write(disk_job* j, std::shared_ptr<disk_observer> observer, job_list& duplicate);
    void kick_write_hashers();
    // Jobs handed back by the cache: queued on their pool, or run here when it has no threads.
    void run_again(job_list& jobs);
    // One pass of write hashing, its finished jobs completed and the jobs it hands back run again:
    // true when a requested piece was hashed to its end.
    bool hash_written_blocks();
    void maybe_flush();
    void try_flush_cache(std::optional<int> target, bool only_requested, std::unique_lock<std::mutex>& lock);
    void run_deferred_flushes(std::unique_lock<std::mutex>& lock);
    // Job mutex held. Queues the storage for a flush by a general thread, once.
    void defer_flush(pread_storage& storage);
    void flush_storage(pread_storage& storage);
    flush_function flusher(job_list& finished);
    clear_completion clear_completer(job_list& finished);
    void write_runs(bitfield& done, std::span<disk_job*> jobs, job_list& finished);

    std::optional<int> m_flush_target;
    std::vector<std::shared_ptr<pread_storage>> m_deferred_flushes;
    std::vector<bool> m_queued_for_flush;
    std::atomic<bool> m_final_flush_done{false};
    disk_cache m_cache;
    hashed_piece_cache m_hashed_pieces;
    std::function<void(storage_index_t)> m_deferred_flush_hook;
};

} // namespace quillon::aux
