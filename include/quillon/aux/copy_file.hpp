// Copying one file to another path.
#pragma once

#include "quillon/storage_error.hpp"

#include <string_view>

namespace quillon::aux {

// Copies the regular file from to to, replacing a file already at to; a sparse source keeps its
// holes. Clears se on success; the file index is left as the caller set it. Failures: file_stat
// (reading the source), file_copy (a source that is no regular file, or the copy itself),
// file_open, iocontrol, file_read and file_write (the steps of a sparse copy).
void copy_file(std::string_view from, std::string_view to, storage_error& se);

} // namespace quillon::aux
