// How a torrent's files are allocated on disk.
#pragma once

#include <cstdint>

namespace quillon {

enum storage_mode_t : std::uint8_t
{
    storage_mode_allocate = 0,
    storage_mode_sparse = 1,
};

} // namespace quillon
