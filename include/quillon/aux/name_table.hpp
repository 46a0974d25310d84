// Reading a table of display names by a number that may lie outside it.
#pragma once

#include <concepts>
#include <span>
#include <type_traits>
#include <utility>

namespace quillon::aux {

// The name at `index`, or "unknown" when the table has no such entry.
template <std::integral Index>
constexpr char const* name_at(std::span<char const* const> names, Index index) noexcept
{
    if (std::cmp_less(index, 0) || std::cmp_greater_equal(index, names.size())) return "unknown";
    return names[static_cast<std::size_t>(index)];
}

template <typename Enum>
requires std::is_enum_v<Enum>
constexpr char const* name_at(std::span<char const* const> names, Enum value) noexcept
{
    return name_at(names, static_cast<std::underlying_type_t<Enum>>(value));
}

} // namespace quillon::aux
