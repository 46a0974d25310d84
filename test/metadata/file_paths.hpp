// A file list's paths, in index order, to compare a loaded layout against in one assertion.
#pragma once

#include "quillon/file_storage.hpp"

#include <string>
#include <vector>

namespace quillon::test {

inline std::vector<std::string> paths_of(file_storage const& fs)
{
    std::vector<std::string> paths;
    for (file_index_t const f : fs.file_range()) paths.push_back(fs.file_path(f));
    return paths;
}

} // namespace quillon::test
