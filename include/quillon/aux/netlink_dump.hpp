// Asking the kernel's route socket for a whole table.
#pragma once

#include <cstdint>
#include <vector>

#include "quillon/error_code.hpp"

namespace quillon::aux {

// The messages of a whole dump of `type` (RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE) over both
// families, the datagrams one after the other; empty with ec set on failure.
std::vector<char> netlink_dump(std::uint16_t type, error_code& ec);

} // namespace quillon::aux
