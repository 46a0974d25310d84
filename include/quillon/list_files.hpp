// The directory walk that collects the input files of a new torrent.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "quillon/create_file_entry.hpp"

namespace quillon {

class file_storage;

// Told each entry's full path, directories included; false leaves the entry (and everything below
// a directory) out.
using file_predicate = std::function<bool(std::string const&)>;

// The files at or below file, named relative to file's parent, so that every name starts with
// file's last element. Of the flags only create_flags::symlinks and create_flags::no_attributes
// matter here. Paths that cannot be read are skipped; empty directories leave no trace.
std::vector<create_file_entry> list_files(std::string const& file, create_flags_t flags = {});
std::vector<create_file_entry> list_files(std::string const& file, file_predicate const& predicate,
                                          create_flags_t flags = {});

// The same walk, adding each file to fs as it is reached. A path fs refuses throws its
// system_error; the files added before stay.
void add_files(file_storage& fs, std::string const& file, create_flags_t flags = {});
void add_files(file_storage& fs, std::string const& file, file_predicate const& predicate, create_flags_t flags = {});

} // namespace quillon
