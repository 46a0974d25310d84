// The memory-mapped disk back end: a torrent's files mapped through a pool of mappings, jobs run
// on a general and a hashing thread pool, written blocks kept in a store buffer until they are on
// disk, finished jobs handed back to the network thread in batches.
#pragma once

#include "quillon/aux/file_pool.hpp"
#include "quillon/aux/mmap_storage.hpp"
#include "quillon/aux/store_buffer.hpp"
#include "quillon/aux/threaded_disk_io.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillon::aux {

class mmap_disk_io final : public threaded_disk_io<mmap_disk_io, mmap_storage, file_view_pool>
{
public:
    using clock_function = std::function<std::chrono::steady_clock::time_point()>;

    // `now` is the clock of the storages' ticks and of closing idle files; the steady clock when
    // empty.
    mmap_disk_io(boost::asio::io_context& ios, settings_interface const& settings, counters& cnt,
                 clock_function now = {});
    ~mmap_disk_io() override;

    QUILLON_DISK_STORAGE_OVERRIDES
    QUILLON_DISK_BLOCK_OVERRIDES

    void abort(bool wait) override;
    void settings_updated() override;

    // For tests: called on the completing thread whenever jobs a fence released were queued on the
    // pools. Set before the first job is issued.
    void set_released_queued_hook(std::function<void()> hook) { m_released_queued_hook = std::move(hook); }

private:
    friend threaded_disk_io;

    void add_job(disk_job* j);
    void add_fence_job(disk_job* j);
    void run_general_queue();
    void execute_job(disk_job* j);
    std::uint8_t do_job(disk_job* j);
    std::uint8_t do_write(disk_job* j);
    // Writes the job's block and, for a v2 block nobody hashed yet, stores its hash; true when all
    // of it was written.
    bool write_block(disk_job* j, char const* data, torrent_location const& loc);
    std::uint8_t do_hash(disk_job* j);
    std::uint8_t do_hash2(disk_job* j);
    // Feeds one block to `v1` (len1 bytes, when given) and, with len2 > 0, sets `v2` to its
    // SHA-256, hashed once between this job and the block's write: from the buffered copy when this
    // job takes its hash, from the write's stored hash when the write took it, else from the file.
    // Returns the bytes of the last hash, <= 0 past the file's end; j->error tells a failure.
    int hash_block(disk_job* j, piece_index_t piece, int offset, hasher* v1, int len1, int len2,
                   std::optional<sha256_hash>& v2);
    void add_completed_jobs(job_list jobs);
    job_list add_completed_jobs_impl(job_list jobs);
    // A write that finishes without running gives up its store-buffer entry, whose bytes go with it.
    void drop_unrun_write(disk_job* j);

    void thread_fun(disk_io_thread_pool& pool, disk_io_thread_pool::work_guard work);
    void housekeeping(time_point& next_close);
    void release_files_once();

    store_buffer m_store_buffer;
    struct tick_entry
    {
        time_point due;
        std::weak_ptr<mmap_storage> storage;
    };
    std::mutex m_tick_mutex;
    std::vector<tick_entry> m_tick_list;
    std::atomic<bool> m_files_released{false};
    clock_function m_now;
    std::function<void()> m_released_queued_hook;
};

} // namespace quillon::aux
