// Path hashes for collision checks: CRC-32C over paths with the ASCII letters folded to lower case.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillon::aux {

inline constexpr std::uint32_t path_hash_start = 0xffffffffu;

// Continues a running CRC over text, 'A' to 'Z' fed as 'a' to 'z'.
std::uint32_t path_hash_update(std::uint32_t crc, std::string_view text) noexcept;

// The hash value of a running CRC.
constexpr std::uint32_t path_hash_finish(std::uint32_t crc) noexcept { return ~crc; }

// The finished hash of one whole path.
inline std::uint32_t path_hash(std::string_view path) noexcept
{
    return path_hash_finish(path_hash_update(path_hash_start, path));
}

} // namespace quillon::aux
