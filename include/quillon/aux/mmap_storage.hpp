// One torrent's files in the memory-mapped back end: the shared storage code over the pool's
// file mappings. Bytes are copied to and from the mapped views under the signal guard, so that a
// file cut short under its mapping fails the operation instead of the process; files under the
// size cutoff, and writes when mapped writes are off, use positioned I/O on the file instead.
#pragma once

#include "quillon/aux/file_pool.hpp"
#include "quillon/aux/storage_base.hpp"

#include <memory>
#include <mutex>
#include <span>
#include <utility>

namespace quillon::aux {

class mmap_storage : public storage_base<mmap_storage, file_view_pool>
{
public:
    mmap_storage(storage_params const& params, file_view_pool& pool);

    using storage_base::write;
    int write(settings_interface const& settings, std::span<char const> buffer, piece_index_t piece, int offset,
              open_mode_t mode, disk_job_flags_t flags, storage_error& se);

    // Whether writes go through the views; set by initialize from disk_write_mode.
    bool mapped_writes() const noexcept { return m_mapped_writes; }

    // The back end ticks a storage once, some time after its first write: true the first time.
    // Called under the back end's tick-list lock.
    bool mark_tick_scheduled() noexcept { return !std::exchange(m_tick_scheduled, true); }

private:
    friend class storage_base<mmap_storage, file_view_pool>;

    open_mode_t extra_open_mode(settings_interface const& settings, file_index_t file) const;
    std::shared_ptr<std::mutex> open_unmap_lock(file_index_t file) const;
    void on_initialize(settings_interface const& settings, drive_kind drive);
    int read_slice(file_mapping& f, std::int64_t file_offset, std::span<char> buffer, disk_job_flags_t flags,
                   storage_error& se);
    int write_slice(settings_interface const& settings, file_mapping& f, std::int64_t file_offset,
                    std::span<std::span<char const> const> buffers, disk_job_flags_t flags, storage_error& se);
    int hash_slice(file_mapping& f, hasher& ph, std::int64_t file_offset, int length, disk_job_flags_t flags,
                   storage_error& se);
    int hash2_block(file_mapping& f, hasher256& ph, std::int64_t file_offset, int length, disk_job_flags_t flags,
                    storage_error& se);
    void write_exported(file_mapping& f, std::int64_t file_offset, std::span<char> data);
    // Feeds the mapped bytes from file_offset (inside the view) to the hasher, at most length.
    template <typename Hasher>
    int hash_view(file_mapping& f, Hasher& ph, std::int64_t file_offset, int length, disk_job_flags_t flags,
                  storage_error& se);

    // One per file: a file is never mapped and unmapped at once. Mappings keep the array alive.
    std::shared_ptr<std::mutex[]> m_open_unmap_lock;
    int m_num_locks;
    // Written by initialize, which the fence runs alone; read by later writes.
    bool m_mapped_writes = false;
    bool m_tick_scheduled = false;
};

} // namespace quillon::aux
