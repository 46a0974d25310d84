// File-system calls on whole paths: status, existence, directory creation, removal, renaming, links.
#pragma once

#include <cstdint>
#include <string_view>

#include "quillon/error_code.hpp"

namespace quillon::aux {

struct file_status
{
    std::int64_t file_size = 0;
    // Whole seconds since 1970; ctime is the birth time where the file system records one.
    std::int64_t atime = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
    std::uint32_t mode = 0;

    static constexpr std::uint32_t directory = 1;
    static constexpr std::uint32_t hidden = 2; // never set on this platform
    static constexpr std::uint32_t executable = 4;
    static constexpr std::uint32_t symlink = 8; // only with stat_no_follow
};

// Report on a symbolic link itself rather than on its target.
inline constexpr int stat_no_follow = 1;

// Every call reports errno in the generic category and clears ec on success.
void stat_file(std::string_view path, file_status& status, error_code& ec, int flags = 0);

// A missing path (or one under a file) is no error: false with ec clear.
bool exists(std::string_view path, error_code& ec, int flags = 0);

// Creates the directory and its missing parents. An existing directory is success; an existing
// file of that name fails with file_exists, a file in place of a parent with ENOTDIR.
void create_directories(std::string_view path, error_code& ec);

// Removes a file or an empty directory.
void remove(std::string_view path, error_code& ec);

// Renames a file or directory, never over an existing target (file_exists then). Renaming a path
// to itself succeeds without touching it.
void rename(std::string_view from, std::string_view to, error_code& ec);

// Links link to file; a file system without hard links gets a copy instead. Defined in the disk
// area, beside the copy it falls back to.
void hard_link(std::string_view file, std::string_view link, error_code& ec);

} // namespace quillon::aux
