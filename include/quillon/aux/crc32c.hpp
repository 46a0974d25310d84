// CRC-32C (Castagnoli), by the SSE4.2 CRC32 instruction where the processor has it, else by table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillon::aux {

// The crc after the bytes; neither input nor output is inverted.
std::uint32_t crc32c_update(std::uint32_t crc, char const* bytes, std::size_t length) noexcept;

// The finished CRC-32C (start 0xFFFFFFFF, final inversion) of the words' bytes in memory order.
std::uint32_t crc32c(std::uint64_t const* words, int num_words) noexcept;

// The finished CRC-32C of the value's four bytes, little-endian.
std::uint32_t crc32c_word32(std::uint32_t value) noexcept;

// The two paths behind crc32c and crc32c_word32; the sse42 ones only where
// cpu_sse42_flag is set.
std::uint32_t crc32c_table(std::uint64_t const* words, int num_words) noexcept;
std::uint32_t crc32c_sse42(std::uint64_t const* words, int num_words) noexcept;
std::uint32_t crc32c_word32_table(std::uint32_t value) noexcept;
std::uint32_t crc32c_word32_sse42(std::uint32_t value) noexcept;

} // namespace quillon::aux
