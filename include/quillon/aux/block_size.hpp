// The 16 KiB block: what peers request, what a disk buffer holds and what a v2 hash tree has as a leaf.
#pragma once

namespace quillon {

inline constexpr int default_block_size = 0x4000;

} // namespace quillon
