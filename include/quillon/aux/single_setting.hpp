// A settings pack holding one setting, for the operations that change a single value.
#pragma once

#include <string>
#include <type_traits>

#include "quillon/settings_pack.hpp"

namespace quillon::aux {

// Set through the setter of the value's type: bool, text, or a number (enumerations included).
template <typename T>
settings_pack single_setting(int id, T const& value)
{
    settings_pack p;
    if constexpr (std::is_same_v<T, bool>)
        p.set_bool(id, value);
    else if constexpr (std::is_convertible_v<T const&, std::string>)
        p.set_str(id, std::string(value));
    else
        p.set_int(id, static_cast<int>(value));
    return p;
}

} // namespace quillon::aux
