// Hexadecimal text of byte strings, in both directions.
#include "quillon/hex.hpp"

namespace quillon {

namespace {
constexpr char hex_alphabet[] = "0123456789abcdef";
}

int hex_digit_value(char c) noexcept
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string to_hex(std::span<char const> bytes)
{
    std::string out(bytes.size() * 2, '\0');
    // The string keeps its own terminator past size(), so the buffer form may write it.
    to_hex(bytes, out.data());
    return out;
}

void to_hex(std::span<char const> bytes, char* out) noexcept
{
    for (char b : bytes)
    {
        auto const v = static_cast<unsigned char>(b);
        *out++ = hex_alphabet[v >> 4];
        *out++ = hex_alphabet[v & 0xf];
    }
    *out = '\0';
}

bool from_hex(std::string_view hex, char* out) noexcept
{
    for (std::size_t i = 0; i < hex.size(); i += 2, ++out)
    {
        int const high = hex_digit_value(hex[i]);
        if (high < 0) return false;
        *out = static_cast<char>(high << 4);
        if (i + 1 == hex.size()) return false;
        int const low = hex_digit_value(hex[i + 1]);
        if (low < 0) return false;
        *out = static_cast<char>((high << 4) | low);
    }
    return true;
}

} // namespace quillon
