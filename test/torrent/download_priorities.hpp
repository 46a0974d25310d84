// Download priorities written as plain numbers.
#pragma once

#include <cstdint>
#include <vector>

#include "quillon/download_priority.hpp"

namespace quillon::test {

using prios = std::vector<download_priority_t>;

inline download_priority_t prio(int p) { return download_priority_t(std::uint8_t(p)); }

} // namespace quillon::test
