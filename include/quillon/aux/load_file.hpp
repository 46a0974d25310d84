// Reading a whole file into memory, bounded by a size limit.
#pragma once

#include <string>
#include <vector>

#include "quillon/error_code.hpp"

namespace quillon::aux {

// Fills `buffer` with the file's bytes. A file larger than `limit` bytes fails with
// metadata_too_large before anything is allocated; system failures report errno in the generic
// category. The name is opened as given (UTF-8 bytes).
void load_file(std::string const& filename, std::vector<char>& buffer, error_code& ec, int limit);

} // namespace quillon::aux
