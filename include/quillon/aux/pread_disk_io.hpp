// The default disk back end: positional reads and writes through a pool of open files, written
// blocks parked in a write-back cache and hashed there, jobs run on a general and a hashing
// thread pool, finished jobs handed back to the network thread.
#pragma once

#include "quillon/aux/completed_job_queue.hpp"
#include "quillon/aux/disk_buffer_pool.hpp"
#include "quillon/aux/disk_cache.hpp"
#include "quillon/aux/disk_io_thread_pool.hpp"
#include "quillon/aux/disk_job_allocator.hpp"
#include "quillon/aux/file_pool.hpp"
#include "quillon/aux/pread_storage.hpp"
#include "quillon/aux/storage_slots.hpp"
#include "quillon/disk_interface.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillon::aux {

struct hash_layout;

class pread_disk_io final : public disk_interface
{
public:
    pread_disk_io(boost::asio::io_context& ios, settings_interface const& settings, counters& cnt);
    ~pread_disk_io() override;

    storage_holder new_torrent(storage_params const& params, std::shared_ptr<void> const& torrent) override;
    void remove_torrent(storage_index_t storage) override;

    void async_read(storage_index_t storage, peer_request const& r, read_handler handler,
                    disk_job_flags_t flags = {}) override;
    bool async_write(storage_index_t storage, peer_request const& r, char const* buf,
                     std::shared_ptr<disk_observer> observer, write_handler handler,
                     disk_job_flags_t flags = {}) override;
    void async_hash(storage_index_t storage, piece_index_t piece, std::span<sha256_hash> block_hashes,
                    disk_job_flags_t flags, hash_handler handler) override;
    void async_hash2(storage_index_t storage, piece_index_t piece, int offset, disk_job_flags_t flags,
                     hash2_handler handler) override;
    void async_move_storage(storage_index_t storage, std::string path, move_flags_t flags,
                            move_storage_handler handler) override;
    void async_release_files(storage_index_t storage, std::function<void()> handler) override;
    void async_check_files(storage_index_t storage, add_torrent_params const* resume_data,
                           std::vector<std::string> links, check_files_handler handler) override;
    void async_stop_torrent(storage_index_t storage, std::function<void()> handler) override;
    void async_rename_file(storage_index_t storage, file_index_t index, std::string name,
                           rename_file_handler handler) override;
    void async_delete_files(storage_index_t storage, remove_flags_t options, delete_files_handler handler) override;
    void async_set_file_priority(storage_index_t storage, std::vector<download_priority_t> priorities,
                                 file_priority_handler handler) override;
    void async_clear_piece(storage_index_t storage, piece_index_t piece, clear_piece_handler handler) override;

    void update_stats_counters(counters& c) const override;
    std::vector<open_file_state> get_status(storage_index_t storage) const override;
    void abort(bool wait) override;
    void submit_jobs() override;
    void settings_updated() override;

private:
    using job_list = tailqueue<disk_job>;

    template <typename Action>
    disk_job* make_job(storage_index_t storage, disk_job_flags_t flags, Action&& action);
    pread_storage& storage_of(disk_job const* j) const;

    void add_job(disk_job* j, bool user_add);
    void add_fence_job(disk_job* j, bool user_add);
    void immediate_execute();
    void execute_job(disk_job* j);
    std::uint8_t do_job(disk_job* j);
    void add_completed_jobs(job_list jobs);
    void complete_aborted(disk_job* j);
    // Jobs the cache dropped: aborted, and finished with their storages' fences.
    void complete_dropped(job_list jobs);
    // Mutex held. The pool the job runs on.
    disk_io_thread_pool& pool_for(disk_job const* j);
    void queue_released(job_list& released, job_list& completed);

    void thread_fun(disk_io_thread_pool& pool, disk_io_thread_pool::work_guard work);
    void final_flush();

    // Serving reads from the cache: true when the job is done.
    bool read_from_cache(disk_job* j);
    std::uint8_t do_read(disk_job* j);
    std::uint8_t do_partial_read(disk_job* j);
    std::uint8_t do_hash(disk_job* j);
    // The assisted hash routine: continues the cached piece's SHA-1 from `cursor` and fills the
    // missing block hashes, reading from disk only the blocks the cache does not hold.
    int hash_with_cache(disk_job* j, hash_layout const& layout, hasher& running, int cursor,
                        std::span<char const* const> blocks);
    std::uint8_t do_hash2(disk_job* j);
    std::uint8_t do_check_fastresume(disk_job* j);
    std::uint8_t do_clear_piece(disk_job* j);

    // True on back pressure. Duplicates go to `completed` when given, else straight to the network thread.
    bool insert_write(disk_job* j, std::shared_ptr<disk_observer> observer, job_list* completed);
    void kick_write_hashers();
    // Jobs handed back by the cache: queued on their pool, or run here when it has no threads.
    void run_again(job_list& jobs);
    void run_write_hashing(job_list& completed, job_list& retry, bool& hashed_to_end);
    void maybe_flush();
    void try_flush_cache(std::optional<int> target, bool only_requested, std::unique_lock<std::mutex>& lock);
    void run_deferred_flushes(std::unique_lock<std::mutex>& lock);
    void flush_storage(pread_storage& storage);
    flush_function flusher(job_list& finished);
    clear_completion clear_completer(job_list& finished);
    void write_runs(bitfield& done, std::span<disk_job*> jobs, job_list& finished);

    std::atomic<bool> m_abort{false};
    int m_running_threads = 0;
    mutable std::mutex m_job_mutex;
    std::optional<int> m_flush_target;
    settings_interface const& m_settings;
    file_pool m_file_pool;
    disk_buffer_pool m_buffer_pool;
    counters& m_stats;
    boost::asio::io_context& m_ios;
    completed_job_queue m_completed;
    storage_slots<std::shared_ptr<pread_storage>> m_storages;
    std::vector<std::shared_ptr<pread_storage>> m_deferred_flushes;
    std::vector<bool> m_queued_for_flush;
    std::atomic<bool> m_final_flush_done{false};
    disk_cache m_cache;
    disk_io_thread_pool m_general;
    disk_io_thread_pool m_hashing;
    disk_job_allocator m_jobs;
};

} // namespace quillon::aux
