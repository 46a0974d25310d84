// What the settings store does to a value before it keeps it.
#pragma once

#include <string_view>

namespace quillon::aux {

// The value an integer setting is stored with: settings that size a loop or an allocation keep no
// value below what those can work with.
int repaired_int_setting(int id, int value) noexcept;

// Whether a string setting may hold this value: only UTF-8, which every reader of the settings
// (the Python module among them) can decode.
bool storable_string_setting(std::string_view value);

} // namespace quillon::aux
