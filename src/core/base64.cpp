// Base64 encoding (RFC 4648) and the decoder for I2P's alphabet.
#include "quillon/base64.hpp"

#include <cstdint>

namespace quillon {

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

} // namespace quillon
