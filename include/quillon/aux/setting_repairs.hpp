// What the settings store does to a value before it keeps it.
#pragma once

namespace quillon::aux {

// The value an integer setting is stored with: settings that size a loop or an allocation keep no
// value below what those can work with.
int repaired_int_setting(int id, int value) noexcept;

} // namespace quillon::aux
