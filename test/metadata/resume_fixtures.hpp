// Hand-written resume dictionaries and readable forms of what the resume reader fills.
#pragma once

#include <string>

#include "support/metadata_fixtures.hpp"
#include "quillon/bitfield.hpp"

namespace quillon::test {

// The smallest resume dictionary the reader accepts, with `changes` added or replacing keys; an
// empty value removes the key.
inline std::string resume_dict(fields const& changes = {})
{
    fields all = {{"file-format", str("quillon resume file")}, {"info-hash", str(std::string(20, 'i'))}};
    for (auto const& [key, value] : changes)
    {
        if (value.empty())
            all.erase(key);
        else
            all[key] = value;
    }
    return dict(all);
}

// "1" and "0" per bit, in index order.
inline std::string bits_of(bitfield const& bits)
{
    std::string ret;
    for (int i = 0; i < bits.size(); ++i) ret += bits.get_bit(i) ? '1' : '0';
    return ret;
}

} // namespace quillon::test
