// Typed flag sets: bits of an unsigned integer that only combine with flags of the same tag.
#pragma once

#include <ostream>
#include <type_traits>

namespace quillon {

// Wraps one unsigned integer. Tag appears nowhere in the body and may stay an incomplete type; it
// only makes sets with different tags distinct types, so mixing them does not compile.
template <typename UnderlyingType, typename Tag>
struct bitfield_flag
{
    static_assert(std::is_unsigned_v<UnderlyingType>);
    using underlying_type = UnderlyingType;

    constexpr bitfield_flag() noexcept = default;
    constexpr explicit bitfield_flag(UnderlyingType v) noexcept : m_value(v) {}

    // Every bit set.
    static constexpr bitfield_flag all() noexcept
    {
        // The operand of ~ is promoted to int for narrow types, so the cast brings it back: for
        // uint8_t, ~0 is -1, which becomes 255.
        return bitfield_flag(static_cast<UnderlyingType>(~UnderlyingType{0}));
    }

    // Explicit, so sets can't slip into integer arithmetic or comparisons, yet "if (flags & f)"
    // still compiles.
    constexpr explicit operator bool() const noexcept { return m_value != 0; }
    constexpr explicit operator UnderlyingType() const noexcept { return m_value; }

    constexpr bool operator==(bitfield_flag const&) const noexcept = default;

    constexpr bitfield_flag& operator|=(bitfield_flag f) noexcept
    {
        m_value |= f.m_value;
        return *this;
    }
    constexpr bitfield_flag& operator&=(bitfield_flag f) noexcept
    {
        m_value &= f.m_value;
        return *this;
    }
    constexpr bitfield_flag& operator^=(bitfield_flag f) noexcept
    {
        m_value ^= f.m_value;
        return *this;
    }

    // The operands are copies, so the compound operator changes neither argument.
    friend constexpr bitfield_flag operator|(bitfield_flag a, bitfield_flag b) noexcept { return a |= b; }
    friend constexpr bitfield_flag operator&(bitfield_flag a, bitfield_flag b) noexcept { return a &= b; }
    friend constexpr bitfield_flag operator^(bitfield_flag a, bitfield_flag b) noexcept { return a ^= b; }
    // Also sets bits that no named flag uses: for uint8_t, ~1 gives 254. Masking with &= ~f clears
    // just f.
    constexpr bitfield_flag operator~() const noexcept { return bitfield_flag(static_cast<UnderlyingType>(~m_value)); }

    friend std::ostream& operator<<(std::ostream& os, bitfield_flag f)
    {
        // Print one-byte sets as numbers, not characters.
        return os << +f.m_value;
    }

private:
    UnderlyingType m_value{};
};

} // namespace quillon
