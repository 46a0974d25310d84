// Network-order (big-endian) loads and stores of the fixed-width fields of wire messages and file
// headers, on raw byte pointers the caller has checked for room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/endian/conversion.hpp>

namespace quillon::aux {

inline std::uint16_t read_u16(char const* p) noexcept
{
    return boost::endian::load_big_u16(reinterpret_cast<unsigned char const*>(p));
}

inline std::uint32_t read_u32(char const* p) noexcept
{
    return boost::endian::load_big_u32(reinterpret_cast<unsigned char const*>(p));
}

inline std::int32_t read_i32(char const* p) noexcept { return static_cast<std::int32_t>(read_u32(p)); }

inline std::uint64_t read_u64(char const* p) noexcept
{
    return boost::endian::load_big_u64(reinterpret_cast<unsigned char const*>(p));
}

// Reads the byte at `i` as an unsigned value.
inline std::uint8_t byte_at(std::span<char const> b, std::size_t i) noexcept { return static_cast<std::uint8_t>(b[i]); }

// The writers store at `out` and move it past the field, so that a message is written field by field.
inline void write_u8(char*& out, std::uint8_t v) noexcept { *out++ = static_cast<char>(v); }

inline void write_u16(char*& out, std::uint16_t v) noexcept
{
    boost::endian::store_big_u16(reinterpret_cast<unsigned char*>(out), v);
    out += 2;
}

inline void write_u32(char*& out, std::uint32_t v) noexcept
{
    boost::endian::store_big_u32(reinterpret_cast<unsigned char*>(out), v);
    out += 4;
}

inline void write_u64(char*& out, std::uint64_t v) noexcept
{
    boost::endian::store_big_u64(reinterpret_cast<unsigned char*>(out), v);
    out += 8;
}

} // namespace quillon::aux
