// The bencoded bytes of an entry, to compare with the records the DHT writes.
#pragma once

#include "quillon/bencode.hpp"
#include "quillon/entry.hpp"

#include <string>

namespace quillon::test {

inline std::string encode(entry const& e)
{
    std::string out;
    bencode(out, e);
    return out;
}

} // namespace quillon::test
