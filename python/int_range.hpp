// Numbers a caller gives in 64 bits, or arithmetic on ints a caller gives, brought into the int
// the engine takes: what fits keeps its value, what does not stops at the nearest end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quillon::python {

inline int saturated_int(std::int64_t value)
{
    return int(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

} // namespace quillon::python
