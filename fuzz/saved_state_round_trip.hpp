// For targets over saved state: arbitrary bytes decoded as bencode are read, what was read is
// written, and that is decoded and read again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quillon/bdecode.hpp"

template <typename Read, typename Write>
int read_write_read(std::uint8_t const* data, std::size_t size, Read read, Write write)
{
    using namespace quillon;
    error_code ec;
    bdecode_node const root = bdecode(std::span<char const>(reinterpret_cast<char const*>(data), size), ec);
    if (ec) return 0;
    std::vector<char> const written = write(read(root));
    bdecode_node const again = bdecode(written, ec);
    if (!ec) read(again);
    return 0;
}
