// The bytes of wire messages as a peer writes them: big-endian integers and length-prefixed messages.
#pragma once

#include <cstdint>
#include <string>

namespace quillon::test {

inline std::string u32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

inline std::string message(std::string const& body) { return u32(std::uint32_t(body.size())) + body; }

// An extension message (id 20) with the extended id `id`.
inline std::string extended(std::uint8_t id, std::string const& body)
{
    return message(std::string{'\x14', char(id)} + body);
}

} // namespace quillon::test
