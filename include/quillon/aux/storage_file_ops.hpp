// Moving, renaming and deleting a torrent's files on disk. These work on paths only; the storages
// close their files first and run them as fence jobs.
#pragma once

#include "quillon/aux/filenames.hpp"
#include "quillon/disk_interface.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quillon::aux {

// Moves the torrent's part file into a new directory.
using part_file_mover = std::function<void(std::string const& new_save_path, error_code& ec)>;

// Moves every file whose path is relative from save_path to new_path (completed against the
// current directory). Returns the status and the save path in effect afterwards: on failure the
// old one, with every file moved so far moved back.
std::pair<disk_status_t, std::string> move_storage_files(filenames const& files, std::string_view save_path,
                                                         std::string_view new_path,
                                                         part_file_mover const& move_partfile, move_flags_t flags,
                                                         storage_error& se);

// Moves one file, creating the destination's directory; never replaces a file at the destination.
void move_file(std::string_view from, std::string_view to, storage_error& se);

// Renames one file on disk (never over an existing file) and records the new name. A file not on
// disk yet only gets the new name. An absolute new name is kept as given.
void rename_storage_file(file_storage const& files, renamed_files& renamed, file_index_t index,
                         std::string_view new_name, std::string_view save_path, storage_error& se);

// With delete_files, the torrent's files and the directories they leave empty; with either flag,
// the part file at part_file_path.
void delete_storage_files(filenames const& files, std::string_view save_path, std::string_view part_file_path,
                          remove_flags_t options, storage_error& se);

// Removes a file or an empty directory; a missing one is no error.
void delete_one_file(std::string_view path, error_code& ec);

} // namespace quillon::aux
