// The part of a magnet link every writer starts with.
#pragma once

#include <string>

#include "quillon/info_hash.hpp"

namespace quillon::aux {

// "magnet:?" and the exact topics of the hashes that are set, v1 first.
std::string magnet_uri_for_hashes(info_hash_t const& hashes);

} // namespace quillon::aux
