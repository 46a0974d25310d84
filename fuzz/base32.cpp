// Decodes arbitrary text as base32, and encodes arbitrary bytes in the I2P alphabet.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillon/base32.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    quillon::base32decode(text);
    quillon::base32encode_i2p(text);
    return 0;
}
