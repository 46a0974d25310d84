// The sizes (or errors) of a torrent's files as last seen on disk, so that a check asks the file
// system once per file.
#pragma once

#include "quillon/aux/filenames.hpp"
#include "quillon/error_code.hpp"

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace quillon::aux {

class stat_cache
{
public:
    // Marks a failure that get_filesize returns.
    static constexpr std::int64_t file_error = -2;

    void reserve(int num_files);
    // The file's size on disk; file_error with ec set when it cannot be had. A symbolic link of
    // the torrent is never on disk: -1 and "no such file".
    std::int64_t get_filesize(file_index_t index, filenames const& files, std::string_view save_path, error_code& ec);
    // Forgets one file's entry.
    void set_dirty(file_index_t index);
    void clear();

private:
    static constexpr std::int64_t not_in_cache = -1;

    std::mutex m_mutex;
    // Sizes; not_in_cache; or file_error - k for entry k of m_errors.
    std::vector<std::int64_t> m_stat_cache;
    std::vector<error_code> m_errors;
};

} // namespace quillon::aux
