// One torrent's files in the positional-I/O back end: byte ranges of pieces read, written and
// hashed across the files with positioned reads and writes on handles from the back end's file
// pool, unwanted files kept in the part file, and the operations on the storage as a whole.
#pragma once

#include "quillon/aux/file_pool.hpp"
#include "quillon/aux/storage_base.hpp"

#include <memory>
#include <mutex>
#include <span>

namespace quillon::aux {

class pread_storage : public storage_base<pread_storage, file_pool>
{
public:
    using storage_base::storage_base;

private:
    friend class storage_base<pread_storage, file_pool>;

    open_mode_t extra_open_mode(settings_interface const&, file_index_t) const noexcept { return {}; }
    std::shared_ptr<std::mutex> open_unmap_lock(file_index_t) const noexcept { return {}; }
    void on_initialize(settings_interface const&, drive_kind) const noexcept {}
    int read_slice(file_handle& f, std::int64_t file_offset, std::span<char> buffer, disk_job_flags_t flags,
                   storage_error& se);
    int write_slice(settings_interface const& settings, file_handle& f, std::int64_t file_offset,
                    std::span<std::span<char const> const> buffers, disk_job_flags_t flags, storage_error& se);
    int hash_slice(file_handle& f, hasher& ph, std::int64_t file_offset, int length, disk_job_flags_t flags,
                   storage_error& se);
    int hash2_block(file_handle& f, hasher256& ph, std::int64_t file_offset, int length, disk_job_flags_t flags,
                    storage_error& se);
    void write_exported(file_handle& f, std::int64_t file_offset, std::span<char> data);
};

} // namespace quillon::aux
