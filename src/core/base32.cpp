// Base32 decoding (RFC 4648, lenient) and the I2P encoder.
#include "quillon/base32.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace quillon {

namespace {

// The five-bit value of a base32 character; -1 for a character outside the alphabet.
// '=' reads as 0 (the caller counts padding separately) and '1' as the look-alike 'I'.
int base32_value(char c)
{
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    if (c == '=') return 0;
    if (c == '1') return 'I' - 'A';
    return -1;
}

} // namespace

std::string base32decode(std::string_view text)
{
    // Output bytes of a group by its index: the position of the first '=' in a full group
    // (0 for none), or the number of characters in a shorter last group.
    static constexpr std::array<int, 8> bytes_by_index = {5, 1, 1, 2, 2, 3, 4, 4};

    std::string out;
    out.reserve((text.size() + 7) / 8 * 5);
    while (!text.empty())
    {
        std::size_t const group_size = std::min<std::size_t>(8, text.size());
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < 8; ++i)
        {
            int const value = i < group_size ? base32_value(text[i]) : 0;
            if (value < 0) return {};
            bits = (bits << 5) | std::uint64_t(value);
        }

        std::size_t index = group_size;
        if (group_size == 8)
        {
            auto const pad = text.substr(0, 8).find('=');
            index = pad == std::string_view::npos ? 0 : pad;
        }
        int const count = bytes_by_index[index];
        for (int i = 0; i < count; ++i) out += char(bits >> (32 - 8 * i));
        text.remove_prefix(group_size);
    }
    return out;
}

std::string base32encode_i2p(std::string_view bytes)
{
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    // Characters written for a last group of 0 to 5 bytes.
    static constexpr std::array<int, 6> chars_by_bytes = {0, 2, 4, 5, 7, 8};

    std::string out;
    out.reserve((bytes.size() + 4) / 5 * 8);
    while (!bytes.empty())
    {
        std::size_t const group_size = std::min<std::size_t>(5, bytes.size());
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < 5; ++i)
            bits = (bits << 8) | (i < group_size ? static_cast<std::uint8_t>(bytes[i]) : 0u);
        for (int i = 0; i < chars_by_bytes[group_size]; ++i) out += alphabet[(bits >> (35 - 5 * i)) & 0x1f];
        bytes.remove_prefix(group_size);
    }
    return out;
}

} // namespace quillon
