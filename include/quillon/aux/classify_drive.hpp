// What kind of drive holds a path.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillon::aux {

enum class drive_kind : std::uint8_t
{
    rotational_or_unknown = 0,
    solid_state = 1,
    memory_or_dax = 2,
    remote = 3,
};

// Never fails: whatever cannot be found out is rotational_or_unknown. A path that does not exist
// yet is classified by its nearest existing parent.
drive_kind classify_drive(std::string_view path);

} // namespace quillon::aux
