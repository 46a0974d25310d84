// One torrent's files in the portable back end: every slice opens its file as a C stream, moves
// its bytes and closes it again, so no file stays open between calls. Used by one thread.
#pragma once

#include "quillon/aux/posix_part_file.hpp"
#include "quillon/aux/stat_cache.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/renamed_files.hpp"

#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quillon::aux {

class filenames;

class posix_storage
{
public:
    explicit posix_storage(storage_params const& params);
    // Writes the part file's header.
    ~posix_storage();
    posix_storage(posix_storage const&) = delete;
    posix_storage& operator=(posix_storage const&) = delete;

    file_storage const& files() const noexcept { return m_files; }

    disk_status_t initialize(settings_interface const& settings, storage_error& se);
    // Only the torrent's own files count; the part file is not looked at.
    bool has_any_file(storage_error& se);
    bool verify_resume_data(add_torrent_params const& rd, std::vector<std::string> const& links, storage_error& se);

    int read(settings_interface const& settings, std::span<char> buffer, piece_index_t piece, int offset,
             storage_error& se);
    int write(settings_interface const& settings, std::span<char const> buffer, piece_index_t piece, int offset,
              storage_error& se);

    std::pair<disk_status_t, std::string> move_storage(std::string const& new_path, move_flags_t flags,
                                                       storage_error& se);
    void release_files(storage_error& se);
    void delete_files(remove_flags_t options, storage_error& se);
    void rename_file(file_index_t index, std::string const& new_name, storage_error& se);
    // On failure, priorities becomes the vector in effect.
    void set_file_priority(settings_interface const& settings, std::vector<download_priority_t>& priorities,
                           storage_error& se);

private:
    struct file_closer
    {
        void operator()(std::FILE* f) const noexcept { std::fclose(f); }
    };
    using file_ptr = std::unique_ptr<std::FILE, file_closer>;

    // Positioned at file_offset; writing creates the file and its directories when missing.
    file_ptr open_file(file_index_t file, bool write, std::int64_t file_offset, storage_error& se) const;
    // Writes the bytes at file_offset and closes the file; false with se set on failure.
    bool write_at(file_index_t file, std::int64_t file_offset, std::span<char const> data, storage_error& se) const;
    bool use_partfile(file_index_t file) const noexcept;
    void need_partfile();
    std::string part_file_directory(std::string const& save_path) const;
    filenames names() const noexcept;

    file_storage const& m_files;
    renamed_files m_renamed;
    std::string m_save_path;
    std::string m_part_file_dir;
    stat_cache m_stat_cache;
    std::vector<download_priority_t> m_file_priority;
    // Indexed by file; a file beyond the end counts as true.
    std::vector<bool> m_use_partfile;
    std::string m_part_file_name;
    std::unique_ptr<posix_part_file> m_part_file;
};

} // namespace quillon::aux
