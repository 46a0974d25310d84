// A torrent's file list seen through its renames: where each file lives under a save path.
#pragma once

#include "quillon/error_code.hpp"
#include "quillon/strong_typedef.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillon {
class file_storage;
class renamed_files;
} // namespace quillon

namespace quillon::aux {

class filenames
{
public:
    filenames(file_storage const& files, renamed_files const& renamed) noexcept : m_files(files), m_renamed(renamed) {}

    file_storage const& files() const noexcept { return m_files; }
    renamed_files const& renamed() const noexcept { return m_renamed; }

    // The path relative to the save path, or the absolute path a rename gave the file.
    std::string relative_path(file_index_t index) const;
    bool absolute_path(file_index_t index) const;
    // The file's full path. A relative path comes from metadata or a rename request, so it is
    // joined with the checked join: one that climbs out of save_path fails with invalid_argument.
    std::string file_path(file_index_t index, std::string_view save_path, error_code& ec) const;
    std::int64_t file_size(file_index_t index) const noexcept;

private:
    file_storage const& m_files;
    renamed_files const& m_renamed;
};

} // namespace quillon::aux
