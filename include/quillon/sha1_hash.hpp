// Fixed-size digests: SHA-1 values (also peer and node ids) and SHA-256 values.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <span>

#include <boost/endian/conversion.hpp>

#include "quillon/aux/bit_math.hpp"
#include "quillon/hex.hpp"

namespace quillon {

namespace aux {
// Shifts a big-endian number held in network-order words left (toward the
// first word) by n bits; bits shifted out are lost, vacated bits are zero.
void bits_shift_left(std::span<std::uint32_t> number, int n) noexcept;
} // namespace aux

// N bits stored as N/32 words holding the value's bytes in order, so that the
// words read big-endian give the most significant part first.
template <std::size_t N>
class digest32
{
    static_assert(N % 32 == 0, "a digest is a whole number of 32-bit words");
    static constexpr std::size_t number_words = N / 32;

public:
    using value_type = std::uint8_t;
    using iterator = std::uint8_t*;
    using const_iterator = std::uint8_t const*;

    static constexpr std::size_t size() noexcept { return N / 8; }

    constexpr digest32() noexcept = default;

    // Takes the first size() bytes; a shorter source is zero-filled at the end.
    explicit digest32(std::span<char const> bytes) noexcept { assign(bytes); }
    explicit digest32(char const* bytes) noexcept { std::memcpy(m_number, bytes, size()); }

    void assign(std::span<char const> bytes) noexcept
    {
        std::size_t const n = std::min(bytes.size(), size());
        clear();
        if (n > 0) std::memcpy(m_number, bytes.data(), n);
    }

    static constexpr digest32 max() noexcept
    {
        digest32 d;
        for (auto& w : d.m_number) w = 0xffffffffu;
        return d;
    }
    static constexpr digest32 min() noexcept { return {}; }

    constexpr void clear() noexcept
    {
        for (auto& w : m_number) w = 0;
    }

    constexpr bool is_all_zeros() const noexcept
    {
        return std::all_of(std::begin(m_number), std::end(m_number), [](std::uint32_t w) { return w == 0; });
    }

    constexpr bool operator==(digest32 const&) const noexcept = default;

    // Byte-wise lexicographic order: the words compared as big-endian numbers.
    constexpr std::strong_ordering operator<=>(digest32 const& rhs) const noexcept
    {
        for (std::size_t i = 0; i < number_words; ++i)
        {
            std::uint32_t const a = boost::endian::big_to_native(m_number[i]);
            std::uint32_t const b = boost::endian::big_to_native(rhs.m_number[i]);
            if (a != b) return a <=> b;
        }
        return std::strong_ordering::equal;
    }

    digest32& operator<<=(int n) noexcept
    {
        aux::bits_shift_left(m_number, n);
        return *this;
    }

    // Zero bits before the first set bit, from the most significant bit of the
    // first byte; N when every bit is zero.
    int count_leading_zeros() const noexcept { return aux::count_leading_zeros(m_number); }

    std::uint8_t& operator[](std::size_t i) noexcept { return begin()[i]; }
    std::uint8_t const& operator[](std::size_t i) const noexcept { return begin()[i]; }

    iterator begin() noexcept { return reinterpret_cast<std::uint8_t*>(m_number); }
    iterator end() noexcept { return begin() + size(); }
    const_iterator begin() const noexcept { return reinterpret_cast<std::uint8_t const*>(m_number); }
    const_iterator end() const noexcept { return begin() + size(); }

    char* data() noexcept { return reinterpret_cast<char*>(m_number); }
    char const* data() const noexcept { return reinterpret_cast<char const*>(m_number); }

    // The first four bytes as one native word, for hash tables.
    constexpr std::uint32_t first_word() const noexcept { return m_number[0]; }

    // Two lower-case hex digits per byte.
    friend std::ostream& operator<<(std::ostream& os, digest32 const& d)
    {
        char text[size() * 2 + 1];
        to_hex({d.data(), size()}, text);
        return os.write(text, static_cast<std::streamsize>(size() * 2));
    }

private:
    std::uint32_t m_number[number_words]{};
};

using sha1_hash = digest32<160>;
using sha256_hash = digest32<256>;

} // namespace quillon

template <std::size_t N>
struct std::hash<quillon::digest32<N>>
{
    std::size_t operator()(quillon::digest32<N> const& d) const noexcept { return d.first_word(); }
};
