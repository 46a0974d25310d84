// The memory-mapped disk back end: a torrent's files mapped through a pool of mappings, jobs run
// on a general and a hashing thread pool, written blocks kept in a store buffer until they are on
// disk, finished jobs handed back to the network thread in batches.
#pragma once

#include "quillon/aux/completed_job_queue.hpp"
#include "quillon/aux/disk_buffer_pool.hpp"
#include "quillon/aux/disk_io_thread_pool.hpp"
#include "quillon/aux/disk_job_allocator.hpp"
#include "quillon/aux/file_pool.hpp"
#include "quillon/aux/mmap_storage.hpp"
#include "quillon/aux/store_buffer.hpp"
#include "quillon/aux/storage_slots.hpp"
#include "quillon/disk_interface.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quillon::aux {

class mmap_disk_io final : public disk_interface
{
public:
    using clock_function = std::function<std::chrono::steady_clock::time_point()>;

    // `now` is the clock of the storages' ticks and of closing idle files; the steady clock when
    // empty.
    mmap_disk_io(boost::asio::io_context& ios, settings_interface const& settings, counters& cnt,
                 clock_function now = {});
    ~mmap_disk_io() override;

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
    using time_point = std::chrono::steady_clock::time_point;

    mmap_storage& storage(storage_index_t index) const;
    template <typename Action>
    disk_job* make_job(storage_index_t storage, disk_job_flags_t flags, Action&& action);
    static mmap_storage& storage_of(disk_job const* j);

    void add_job(disk_job* j);
    void add_fence_job(disk_job* j);
    // Job mutex held. The pool whose queue the job joins.
    disk_io_thread_pool& pool_for(disk_job const* j);
    void run_generic_queue();
    void execute_job(disk_job* j);
    std::uint8_t do_job(disk_job* j);
    std::uint8_t do_read(disk_job* j);
    std::uint8_t do_partial_read(disk_job* j);
    std::uint8_t do_write(disk_job* j);
    std::uint8_t do_hash(disk_job* j);
    std::uint8_t do_hash2(disk_job* j);
    std::uint8_t do_check_fastresume(disk_job* j);
    void add_completed_jobs(job_list jobs);
    job_list add_completed_jobs_impl(job_list jobs);
    // A write that finishes without running gives up its store-buffer entry, whose bytes go with it.
    void drop_unrun_write(disk_job* j);
    void cancel_volatile_hashes(storage_index_t storage);

    void thread_fun(disk_io_thread_pool& pool, disk_io_thread_pool::work_guard work);
    void housekeeping(time_point& next_close);
    void release_files_once();

    std::atomic<bool> m_abort{false};
    int m_running_threads = 0;
    mutable std::mutex m_job_mutex;
    store_buffer m_store_buffer;
    settings_interface const& m_settings;
    file_view_pool m_file_pool;
    disk_job_allocator m_jobs;
    disk_buffer_pool m_buffer_pool;
    counters& m_stats;
    boost::asio::io_context& m_ios;
    completed_job_queue m_completed;
    struct tick_entry
    {
        time_point due;
        std::weak_ptr<mmap_storage> storage;
    };
    std::mutex m_tick_mutex;
    std::vector<tick_entry> m_tick_list;
    storage_slots<std::shared_ptr<mmap_storage>> m_storages;
    std::atomic<bool> m_files_released{false};
    clock_function m_now;
    // Last, so that they go first and join their threads before anything the threads use.
    disk_io_thread_pool m_generic;
    disk_io_thread_pool m_hashing;
};

} // namespace quillon::aux
