// How the file layer opens a file.
#pragma once

#include "quillon/flags.hpp"

#include <cstdint>

namespace quillon::aux {

using open_mode_t = bitfield_flag<std::uint32_t, struct open_mode_tag>;

namespace open_mode {
inline constexpr open_mode_t read_only{0};
// Read and write; the file is created when missing.
inline constexpr open_mode_t write{0x001};
inline constexpr open_mode_t no_cache{0x002};
// The storage's first write-open of the file: with allow_set_file_valid_data and without sparse
// the file gets its full size at once.
inline constexpr open_mode_t preallocate{0x004};
inline constexpr open_mode_t no_atime{0x008};
inline constexpr open_mode_t sequential_access{0x010};
inline constexpr open_mode_t hidden{0x020};
inline constexpr open_mode_t sparse{0x040};
inline constexpr open_mode_t executable{0x080};
inline constexpr open_mode_t allow_set_file_valid_data{0x100};
// A mapping made with this flag maps no view.
inline constexpr open_mode_t no_mmap{0x200};
inline constexpr open_mode_t no_copy_on_write{0x400};
} // namespace open_mode

constexpr bool has(open_mode_t mode, open_mode_t flag) noexcept
{
    return (mode & flag) == flag && flag != open_mode_t{};
}

} // namespace quillon::aux
