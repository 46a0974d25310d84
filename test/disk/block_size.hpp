// The block the disk tests write, read and count in: the engine's own.
#pragma once

#include "quillon/disk_buffer_holder.hpp"

namespace quillon::test {

inline constexpr int block = default_block_size;

} // namespace quillon::test
