// Files renamed after a torrent was added, layered over the file_storage they leave unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "quillon/strong_typedef.hpp"

namespace quillon {

class file_storage;

enum class rename_kind : std::uint8_t
{
    // Below the torrent's root directory, stored without the root name.
    inside_root = 0,
    // Relative to the save path but not below the root directory, stored whole.
    relative_to_save_path = 1,
    absolute = 2,
};

// Every query takes the file_storage the renames are layered over.
class renamed_files
{
public:
    // An empty name is ignored; a later rename of the same file replaces an earlier one.
    void rename_file(file_storage const& fs, file_index_t index, std::string_view new_filename);

    std::string file_path(file_storage const& fs, file_index_t index, std::string_view save_path = {}) const;
    std::string_view file_name(file_storage const& fs, file_index_t index) const;
    bool file_absolute_path(file_storage const& fs, file_index_t index) const;

    // Renames every file of the map that fs has; other indices are skipped.
    void import_filenames(file_storage const& fs, std::map<file_index_t, std::string> const& filenames);
    // Each renamed file's path relative to the save path, or absolute.
    std::map<file_index_t, std::string> export_filenames(file_storage const& fs) const;

private:
    std::unordered_map<file_index_t, std::pair<rename_kind, std::string>> m_renamed;
};

} // namespace quillon
