// Reads arbitrary text as hexadecimal, and checks that any bytes written as hex read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillon/hex.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    std::string out(size / 2, '\0');
    quillon::from_hex(text.substr(0, size / 2 * 2), out.data());

    std::string const hex = quillon::to_hex(text);
    std::string back(size, '\0');
    if (!quillon::from_hex(hex, back.data()) || back != text) std::abort();
    return 0;
}
