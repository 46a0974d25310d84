// One torrent's files in the positional-I/O back end: byte ranges of pieces read, written and
// hashed across the files through the back end's file pool, unwanted files kept in the part file,
// and the operations on the storage as a whole.
#pragma once

#include "quillon/aux/block_hash_store.hpp"
#include "quillon/aux/disk_job_fence.hpp"
#include "quillon/aux/file_pool.hpp"
#include "quillon/aux/open_mode.hpp"
#include "quillon/aux/part_file.hpp"
#include "quillon/aux/part_file_rule.hpp"
#include "quillon/aux/stat_cache.hpp"
#include "quillon/bitfield.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/hasher.hpp"
#include "quillon/renamed_files.hpp"

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quillon::aux {

class pread_storage : public std::enable_shared_from_this<pread_storage>
{
public:
    pread_storage(storage_params const& params, file_pool& pool);
    // Writes the part file's header and closes the storage's files.
    ~pread_storage();
    pread_storage(pread_storage const&) = delete;
    pread_storage& operator=(pread_storage const&) = delete;

    disk_job_fence& fence() noexcept { return m_fence; }
    file_storage const& files() const noexcept { return m_files; }
    void set_owner(std::shared_ptr<void> owner) noexcept { m_owner = std::move(owner); }
    storage_index_t storage_index() const noexcept { return m_index; }
    void set_storage_index(storage_index_t index) noexcept { m_index = index; }
    bool v1() const noexcept { return m_v1_hashes; }
    bool v2() const noexcept { return m_v2_hashes; }
    std::string const& save_path() const noexcept { return m_save_path; }

    disk_status_t initialize(settings_interface const& settings, storage_error& se);
    bool has_any_file(storage_error& se);
    bool verify_resume_data(add_torrent_params const& rd, std::vector<std::string> const& links, storage_error& se);

    int read(settings_interface const& settings, std::span<char> buffer, piece_index_t piece, int offset,
             open_mode_t mode, disk_job_flags_t flags, storage_error& se);
    // The buffers back to back from (piece, offset). Bytes written, or -1.
    int write(settings_interface const& settings, std::span<std::span<char const> const> buffers, piece_index_t piece,
              int offset, open_mode_t mode, disk_job_flags_t flags, storage_error& se);
    int hash(settings_interface const& settings, hasher& ph, int length, piece_index_t piece, int offset,
             open_mode_t mode, disk_job_flags_t flags, storage_error& se);
    // One v2 block, which never crosses a file boundary. length, or -1.
    int hash2(settings_interface const& settings, hasher256& ph, int length, piece_index_t piece, int offset,
              open_mode_t mode, disk_job_flags_t flags, storage_error& se);

    std::pair<disk_status_t, std::string> move_storage(std::string const& new_path, move_flags_t flags,
                                                       storage_error& se);
    void release_files(storage_error& se);
    void delete_files(remove_flags_t options, storage_error& se);
    void rename_file(file_index_t index, std::string const& new_name, storage_error& se);
    // On failure, priorities becomes the vector in effect.
    void set_file_priority(settings_interface const& settings, std::vector<download_priority_t>& priorities,
                           storage_error& se);
    bool tick();
    void clear_piece(piece_index_t piece);

    block_hash_store& block_hashes() noexcept { return m_block_hashes; }

private:
    std::shared_ptr<file_handle> open_file(settings_interface const& settings, file_index_t file, open_mode_t mode,
                                           storage_error& se);
    bool use_partfile(file_index_t file) const noexcept
    {
        return aux::use_partfile(m_file_priority, m_use_partfile, file);
    }
    void need_partfile();
    std::string part_file_directory(std::string const& save_path) const;
    filenames names() const noexcept { return {m_files, m_renamed}; }

    disk_job_fence m_fence;
    file_storage const& m_files;
    std::shared_ptr<void> m_owner;
    storage_index_t m_index{0};
    renamed_files m_renamed;
    stat_cache m_stat_cache;
    std::vector<download_priority_t> m_file_priority;
    std::string m_save_path;
    std::string m_part_file_dir;
    std::string m_part_file_name;
    // Indexed by file; a file beyond the end counts as true.
    std::vector<bool> m_use_partfile;
    file_pool& m_pool;
    std::unique_ptr<part_file> m_part_file;
    std::mutex m_mutex;
    // Files opened for writing since the last initialize; their next write-open preallocates no
    // more.
    bitfield m_created;
    bool m_allocate;
    bool m_v1_hashes;
    bool m_v2_hashes;
    block_hash_store m_block_hashes;
};

} // namespace quillon::aux
