// Integer types kept apart by a tag, so that a piece index never passes for a file index.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <type_traits>

namespace quillon {

// The tag of the difference between two values of one strong type; the
// difference of two differences is again a difference.
template <typename Tag>
struct difference_tag;

namespace aux {
// A plain tag is wrapped once, so the difference of two piece_index_t values carries
// difference_tag<piece_index_tag> and mixes with no other index's differences.
template <typename Tag>
struct difference_of
{
    using type = difference_tag<Tag>;
};
// Stops the wrapping at one level: diff_type of a difference is the difference type itself, which
// lets differences be added to each other through the same operators.
template <typename Tag>
struct difference_of<difference_tag<Tag>>
{
    using type = difference_tag<Tag>;
};
} // namespace aux

// An index plus a difference is an index, and an index minus an index is a difference:
// piece_index_t(7) - piece_index_t(4) yields a difference of 3. Adding two indices does not
// compile, since neither converts implicitly to diff_type.
template <typename UnderlyingType, typename Tag>
struct strong_typedef
{
    static_assert(std::is_integral_v<UnderlyingType>);
    using underlying_type = UnderlyingType;
    using diff_type = strong_typedef<UnderlyingType, typename aux::difference_of<Tag>::type>;

    constexpr strong_typedef() noexcept = default;
    constexpr explicit strong_typedef(UnderlyingType v) noexcept : m_value(v) {}
    // Explicit in both directions; an implicit pair would let one index type slip into another
    // through the bare integer.
    constexpr explicit operator UnderlyingType() const noexcept { return m_value; }

    // Also supplies == implicitly, and compares only values of the same strong type.
    constexpr auto operator<=>(strong_typedef const&) const noexcept = default;

    constexpr strong_typedef& operator++() noexcept
    {
        ++m_value;
        return *this;
    }
    constexpr strong_typedef& operator--() noexcept
    {
        --m_value;
        return *this;
    }
    // The inner post-increment yields the old value, which becomes the returned copy.
    constexpr strong_typedef operator++(int) noexcept { return strong_typedef(m_value++); }
    constexpr strong_typedef operator--(int) noexcept { return strong_typedef(m_value--); }

    constexpr strong_typedef& operator+=(diff_type d) noexcept
    {
        // For an index, diff_type is a different class whose m_value is private here, hence the
        // explicit conversion.
        m_value += static_cast<UnderlyingType>(d);
        return *this;
    }
    constexpr strong_typedef& operator-=(diff_type d) noexcept
    {
        m_value -= static_cast<UnderlyingType>(d);
        return *this;
    }

    // `v` is taken by value, so += changes the copy and leaves the caller's operand alone.
    friend constexpr strong_typedef operator+(strong_typedef v, diff_type d) noexcept { return v += d; }
    friend constexpr strong_typedef operator-(strong_typedef v, diff_type d) noexcept { return v -= d; }
    // For an index type; a difference minus a difference is the overload above.
    friend constexpr diff_type operator-(strong_typedef a, strong_typedef b) noexcept
        requires(!std::is_same_v<diff_type, strong_typedef>)
    {
        // Types narrower than int are promoted by the subtraction, so the cast narrows back: with
        // std::uint8_t, 3 - 5 becomes 254.
        return diff_type(static_cast<UnderlyingType>(a.m_value - b.m_value));
    }

    friend std::ostream& operator<<(std::ostream& os, strong_typedef v)
    {
        // Print one-byte types as numbers, not characters.
        return os << +v.m_value;
    }

private:
    // A default-constructed index is 0, which cannot be told from a real first index.
    UnderlyingType m_value{};
};

// The engine's index types.
struct piece_index_tag;
struct file_index_tag;
struct queue_position_tag;
struct port_mapping_tag;

using piece_index_t = strong_typedef<std::int32_t, piece_index_tag>;
using file_index_t = strong_typedef<std::int32_t, file_index_tag>;
using queue_position_t = strong_typedef<std::int32_t, queue_position_tag>;
using port_mapping_t = strong_typedef<std::int32_t, port_mapping_tag>;

} // namespace quillon

template <typename UnderlyingType, typename Tag>
struct std::hash<quillon::strong_typedef<UnderlyingType, Tag>>
{
    std::size_t operator()(quillon::strong_typedef<UnderlyingType, Tag> v) const noexcept
    {
        return std::hash<UnderlyingType>{}(static_cast<UnderlyingType>(v));
    }
};

// Traits such as digits and is_signed are inherited; the three functions below are redefined
// because the inherited ones return the bare integer.
template <typename UnderlyingType, typename Tag>
class std::numeric_limits<quillon::strong_typedef<UnderlyingType, Tag>> : public std::numeric_limits<UnderlyingType>
{
    using type = quillon::strong_typedef<UnderlyingType, Tag>;

public:
    static constexpr type min() noexcept { return type(std::numeric_limits<UnderlyingType>::min()); }
    static constexpr type max() noexcept { return type(std::numeric_limits<UnderlyingType>::max()); }
    static constexpr type lowest() noexcept { return type(std::numeric_limits<UnderlyingType>::lowest()); }
};
