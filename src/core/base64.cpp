// Base64 encoding (RFC 4648) and the decoder for I2P's alphabet.
#include "quillon/base64.hpp"

#include "quillon/error_code.hpp"

#include <cstdint>

namespace quillon {

// Turns bytes into padded Base64 text, and reads text in I2P's alphabet, which has '-' and '~' as
// its last two characters, back into bytes. Both directions work group by group: three bytes or
// four characters are packed into the low 24 bits of an integer, places missing from a short last
// group count as zero, and the group's size decides how much is written out.
std::string base64encode(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    while (!bytes.empty())
    {
        std::size_t const group_size = bytes.size() < 3 ? bytes.size() : 3;
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < 3; ++i)
            bits = (bits << 8) | (i < group_size ? static_cast<std::uint8_t>(bytes[i]) : 0u);
        // n bytes carry n + 1 characters; '=' fills the group up to 4.
        for (std::size_t i = 0; i < 4; ++i) out += i <= group_size ? alphabet[(bits >> (18 - 6 * i)) & 0x3f] : '=';
        bytes.remove_prefix(group_size);
    }
    return out;
}

namespace {

int i2p_base64_value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '~') return 63;
    return -1;
}

} // namespace

std::string base64decode_i2p(std::string_view text)
{
    // Bytes carried by a last group of 0 to 4 characters.
    static constexpr int bytes_by_chars[] = {0, 1, 1, 2, 3};

    // Cutting at the first '=' makes padding optional; whatever follows it is ignored.
    text = text.substr(0, text.find('='));
    std::string out;
    out.reserve((text.size() + 3) / 4 * 3);
    while (!text.empty())
    {
        std::size_t const group_size = text.size() < 4 ? text.size() : 4;
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < 4; ++i)
        {
            int const value = i < group_size ? i2p_base64_value(text[i]) : 0;
            if (value < 0) throw_error(errors::invalid_escaped_string);
            bits = (bits << 6) | std::uint32_t(value);
        }
        // Two characters hold 12 bits, which give one byte (bits 23 to 16); the four bits left
        // over are dropped without a check.
        for (int i = 0; i < bytes_by_chars[group_size]; ++i) out += char(bits >> (16 - 8 * i));
        text.remove_prefix(group_size);
    }
    return out;
}

} // namespace quillon
