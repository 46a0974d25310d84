// Which files of a storage keep their data in the torrent's part file, and how that file is named.
// Shared by every storage kind.
#pragma once

#include "quillon/download_priority.hpp"
#include "quillon/sha1_hash.hpp"

#include <string>
#include <vector>

namespace quillon::aux {

// Errors about the part file itself carry this file index.
inline constexpr file_index_t part_file_index{-6};

// The name of a torrent's part file: "." + 40 hex digits + ".parts".
std::string part_file_name(sha1_hash const& info_hash);

// A file goes to the part file when it is unwanted (priority 0) and not already on disk; a file
// beyond the end of the flags counts as not on disk.
bool use_partfile(std::vector<download_priority_t> const& priorities, std::vector<bool> const& flags,
                  file_index_t file) noexcept;
void set_use_partfile(std::vector<bool>& flags, file_index_t file, bool value);

} // namespace quillon::aux
