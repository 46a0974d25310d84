// New paths for the files of a torrent whose paths collide once ASCII letter case is ignored.
#pragma once

#include <map>
#include <string>

#include "quillon/error_code.hpp"
#include "quillon/strong_typedef.hpp"

namespace quillon {
class file_storage;
}

namespace quillon::aux {

// A file that collides with an earlier file or with a directory of the torrent gets "base.N.ext"
// for the smallest N whose path is free; pad files of one size may share a path. The result maps
// each such file to its new path (as file_path gives it without save path) and leaves fs alone.
// More than max_duplicates taken candidates in all fail with too_many_duplicate_filenames and an
// empty map.
std::map<file_index_t, std::string> resolve_duplicate_filenames(file_storage const& fs, int max_duplicates,
                                                                error_code& ec);

} // namespace quillon::aux
