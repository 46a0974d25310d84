// Room reserved ahead, so that a later insert cannot fail for memory.
#pragma once

#include <algorithm>
#include <cstddef>

namespace quillon::aux {

// Capacity for at least `n` elements. Growing at least twofold keeps reserving for one more
// element at a time amortised constant, where reserve(size() + 1) alone copies the whole vector
// on every call.
template <typename Vector>
void reserve_room(Vector& v, std::size_t n)
{
    if (n > v.capacity()) v.reserve(std::max(n, v.capacity() * 2));
}

} // namespace quillon::aux
