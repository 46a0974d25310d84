// Decodes arbitrary text in the I2P base64 alphabet, and encodes arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillon/base64.hpp"
#include "quillon/error_code.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    try
    {
        quillon::base64decode_i2p(text);
    }
    catch (quillon::system_error const&)
    {
        // Its documented answer to a character outside the alphabet.
    }
    quillon::base64encode(text);
    return 0;
}
