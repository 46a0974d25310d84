// One torrent's files in the portable back end: every slice opens its file as a C stream, moves
// its bytes and closes it again, so no file stays open between calls. Used by one thread.
#pragma once

#include "quillon/aux/posix_part_file.hpp"
#include "quillon/aux/storage_files.hpp"
#include "quillon/disk_interface.hpp"

#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quillon::aux {

class posix_storage : public storage_files<posix_part_file>
{
public:
    explicit posix_storage(storage_params const& params);

    disk_status_t initialize(settings_interface const& settings, storage_error& se);
    // Only the torrent's own files count; the part file is not looked at.
    bool has_any_file(storage_error& se);

    int read(settings_interface const& settings, std::span<char> buffer, piece_index_t piece, int offset,
             storage_error& se);
    int write(settings_interface const& settings, std::span<char const> buffer, piece_index_t piece, int offset,
              storage_error& se);

    void release_files(storage_error& se);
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
};

} // namespace quillon::aux
