// Copying one file to another path.
#pragma once

#include "quillon/storage_error.hpp"

#include <string_view>

namespace quillon::aux {

// Copies the contents of from to to, replacing a file already at to. Clears se on success; a
// failure reports errno with the operation file_stat (reading the source) or file_copy.
void copy_file(std::string_view from, std::string_view to, storage_error& se);

} // namespace quillon::aux
