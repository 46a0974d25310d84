// What every storage kind keeps of a torrent's files on disk: the file list with its renames, the
// save path, the file priorities, the stat cache, and the part file that holds the pieces of
// unwanted files (PartFile: the threaded back ends' part_file or the portable posix_part_file),
// with the operations that only work on paths: moving, deleting and renaming files, checking
// resume data, and changing file priorities.
#pragma once

#include "quillon/aux/filenames.hpp"
#include "quillon/aux/part_file_rule.hpp"
#include "quillon/aux/stat_cache.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/renamed_files.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quillon::aux {

template <typename PartFile>
class storage_files
{
public:
    storage_files(storage_params const& params, std::string save_path);
    // Writes the part file's header.
    ~storage_files();
    storage_files(storage_files const&) = delete;
    storage_files& operator=(storage_files const&) = delete;

    file_storage const& files() const noexcept { return m_files; }
    std::string const& save_path() const noexcept { return m_save_path; }

    bool verify_resume_data(add_torrent_params const& rd, std::vector<std::string> const& links, storage_error& se);
    std::pair<disk_status_t, std::string> move_storage(std::string const& new_path, move_flags_t flags,
                                                       storage_error& se);
    void delete_files(remove_flags_t options, storage_error& se);
    void rename_file(file_index_t index, std::string const& new_name, storage_error& se);

protected:
    filenames names() const noexcept { return {m_files, m_renamed}; }
    bool use_partfile(file_index_t file) const noexcept
    {
        return aux::use_partfile(m_file_priority, m_use_partfile, file);
    }
    std::string part_file_directory(std::string const& save_path) const;
    void need_partfile();
    // Writes the part file's header, if there is one, and forgets its failure.
    void flush_part_file() noexcept;
    // A slice no file on disk holds: zeros for a pad file, the part file's bytes for an unwanted
    // file; the bytes read, or -1 with err set. Nothing for a slice of a file on disk.
    std::optional<int> read_without_file(std::span<char> slice, file_index_t file, std::int64_t file_offset,
                                         storage_error& err);

    // A slice of an unwanted file written into the part file, made when missing: one buffer, or a
    // list of them where the part file writes lists. The bytes written, or -1 with err set.
    template <typename Buffers>
    int write_part_file(Buffers const& buffers, file_index_t file, std::int64_t file_offset, storage_error& err);

    // Sets the priorities, moving the stored pieces of a file that becomes wanted out of the part
    // file through `leave_part_file(file, export_pieces, se)`, which returns false with se set on
    // failure; `export_pieces` is false when the file's data is on disk already. A file's
    // priority changes only once its step has succeeded; on failure `priorities` becomes the
    // vector in effect. The new priority is in place while `leave_part_file` runs.
    template <typename LeavePartFile>
    void update_file_priorities(std::vector<download_priority_t>& priorities, storage_error& se,
                                LeavePartFile&& leave_part_file);

    file_storage const& m_files;
    renamed_files m_renamed;
    stat_cache m_stat_cache;
    std::vector<download_priority_t> m_file_priority;
    std::string m_save_path;
    std::string m_part_file_dir;
    std::string m_part_file_name;
    // Indexed by file; a file beyond the end counts as true.
    std::vector<bool> m_use_partfile;
    std::unique_ptr<PartFile> m_part_file;
};

} // namespace quillon::aux
