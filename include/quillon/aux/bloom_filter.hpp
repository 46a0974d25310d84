// A Bloom filter of N bytes over 20-byte digests, two bits per key (BEP 33's scrape filters use
// the same bit layout, so a filter's bytes go on the wire as they are).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

template <std::size_t N>
class bloom_filter
{
public:
    void set(sha1_hash const& key) noexcept
    {
        set_bit(first_index(key));
        set_bit(second_index(key));
    }

    bool find(sha1_hash const& key) const noexcept { return has_bit(first_index(key)) && has_bit(second_index(key)); }

    void clear() noexcept { m_bits.fill(0); }

    std::span<char const, N> bytes() const noexcept { return std::span<char const, N>(m_bits.data(), N); }

private:
    static constexpr std::size_t number_bits = N * 8;

    // Only the key's first four bytes choose its bits, low byte first.
    static std::size_t first_index(sha1_hash const& key) noexcept { return (key[0] + 256u * key[1]) % number_bits; }
    static std::size_t second_index(sha1_hash const& key) noexcept { return (key[2] + 256u * key[3]) % number_bits; }

    void set_bit(std::size_t b) noexcept { m_bits[b / 8] = static_cast<char>(m_bits[b / 8] | (1 << (b % 8))); }
    bool has_bit(std::size_t b) const noexcept { return (m_bits[b / 8] & (1 << (b % 8))) != 0; }

    std::array<char, N> m_bits{};
};

} // namespace quillon::aux
