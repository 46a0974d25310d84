// What a port-mapping client must send next for one mapping.
#pragma once

#include <cstdint>

namespace quillon::aux {

enum class mapping_action : std::uint8_t
{
    none,
    add,
    delete_
};

} // namespace quillon::aux
