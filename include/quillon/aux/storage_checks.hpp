// What the storages check on start: which files exist, empty files to create, oversized files,
// and whether resume data holds against the files on disk.
#pragma once

#include "quillon/aux/filenames.hpp"
#include "quillon/aux/stat_cache.hpp"
#include "quillon/download_priority.hpp"
#include "quillon/storage_error.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {
struct add_torrent_params;
}

namespace quillon::aux {

// The size on disk, or -1 with se set: a missing file is "mismatching file size"; operation
// file_stat with the file's index.
std::int64_t checked_file_size(stat_cache& cache, file_index_t index, filenames const& files,
                               std::string_view save_path, storage_error& se);

// Whether any file of the torrent is on disk with data. An error other than a missing file is
// reported and empties the cache.
bool has_any_file(filenames const& files, std::string_view save_path, stat_cache& cache, storage_error& se);

using create_file_callback = std::function<void(file_index_t, storage_error&)>;
using oversized_file_callback = std::function<void(file_index_t, std::int64_t size_on_disk)>;

// For every wanted file that is no pad file: reports files larger on disk than in the torrent,
// and has empty files that are missing created.
void initialize_storage(filenames const& files, std::string_view save_path, stat_cache& cache,
                        std::vector<download_priority_t> const& priorities, create_file_callback const& create_file,
                        oversized_file_callback const& oversized_file, storage_error& se);

// First makes the hard links found for the torrent's files, then decides whether the resume data
// holds (true) or every piece must be hashed (false).
bool verify_resume_data(add_torrent_params const& rd, std::vector<std::string> const& links, filenames const& files,
                        std::vector<download_priority_t> const& priorities, stat_cache& cache,
                        std::string_view save_path, storage_error& se);

} // namespace quillon::aux
