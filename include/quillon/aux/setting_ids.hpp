// Setting ids split into type and index, and walks over the table rows by id.
#pragma once

#include "quillon/settings_pack.hpp"

#include <cstddef>
#include <span>
#include <string>

namespace quillon::aux {

// The index of id within the type that starts at type_base, or -1 when id is of another type or
// beyond that type's table. Only the low 16 bits of id count.
constexpr int setting_index(int id, int type_base, int count) noexcept
{
    if ((id & settings_pack::type_mask) != type_base) return -1;
    int const index = id & settings_pack::index_mask;
    return index < count ? index : -1;
}

constexpr int string_setting_index(int id) noexcept
{
    return setting_index(id, settings_pack::string_type_base, settings_pack::num_string_settings);
}

constexpr int int_setting_index(int id) noexcept
{
    return setting_index(id, settings_pack::int_type_base, settings_pack::num_int_settings);
}

constexpr int bool_setting_index(int id) noexcept
{
    return setting_index(id, settings_pack::bool_type_base, settings_pack::num_bool_settings);
}

// Calls f(id, row) for every row of a table, in id order.
template <class Value, class F>
void for_each_row(std::span<setting_row<Value> const> rows, int type_base, F&& f)
{
    for (std::size_t i = 0; i < rows.size(); ++i) f(type_base + static_cast<int>(i), rows[i]);
}

template <class F>
void for_each_string_row(F&& f)
{
    for_each_row(string_setting_rows(), settings_pack::string_type_base, f);
}
template <class F>
void for_each_int_row(F&& f)
{
    for_each_row(int_setting_rows(), settings_pack::int_type_base, f);
}
template <class F>
void for_each_bool_row(F&& f)
{
    for_each_row(bool_setting_rows(), settings_pack::bool_type_base, f);
}

// What a string read gives for an id that names no string setting; lives as long as the program.
std::string const& empty_setting_string();

} // namespace quillon::aux
