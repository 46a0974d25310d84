// The bencode writer: appends an entry's encoded form to a byte buffer.
#pragma once

#include "quillon/entry.hpp"

#include <string>
#include <vector>

namespace quillon {

// Appends the bencoded form of e and returns the number of bytes appended. Dictionary keys come
// out in the map's order, which already is bencode's; undefined values are written as "0:".
int bencode(std::string& out, entry const& e);
int bencode(std::vector<char>& out, entry const& e);

} // namespace quillon
