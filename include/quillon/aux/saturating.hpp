// Integer arithmetic that stops at the ends of its type instead of wrapping: for numbers from files,
// callers and the network, and for totals and averages that grow with time.
#pragma once

#include <concepts>
#include <limits>
#include <utility>

namespace quillon::aux {

// `v` in the range of `To`: the nearest end when it lies outside.
template <std::integral To, std::integral From>
constexpr To saturate_cast(From v) noexcept
{
    if (std::cmp_less(v, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    if (std::cmp_greater(v, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(v);
}

template <std::signed_integral T>
constexpr T saturating_add(T a, T b) noexcept
{
    T sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

template <std::signed_integral T>
constexpr T saturating_sub(T a, T b) noexcept
{
    T difference;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

} // namespace quillon::aux
