// A torrent's files as a storage is made from them, saved in a fresh temporary folder: the file
// list, its renames and priorities, the settings, and what a file holds on disk.
#pragma once

#include <string_view>
#include <vector>

#include "quillon/disk_interface.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/renamed_files.hpp"
#include "quillon/settings_pack.hpp"
#include "support/temp_folder.hpp"

namespace quillon::test {

struct saved_files
{
    std::vector<char> on_disk(std::string_view name) const
    {
        std::string const bytes = read_file(folder / name);
        return {bytes.begin(), bytes.end()};
    }

    temp_folder folder;
    file_storage files;
    renamed_files renamed;
    std::vector<download_priority_t> priorities;
    settings_pack settings;
};

} // namespace quillon::test
