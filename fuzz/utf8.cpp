// Reads arbitrary bytes as UTF-8 code points, converts them to UTF-16 and back, and to and from
// Latin-1. The UTF-16 form keeps every ASCII byte of the input in order (an invalid sequence never
// swallows the byte that cut it short) and reads back through UTF-8 unchanged; text found valid
// comes back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quillon/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    std::string rebuilt;
    bool valid = true;
    for (std::string_view rest = text; !rest.empty();)
    {
        auto const [code_point, length] = parse_utf8_codepoint(rest);
        if (code_point >= 0) append_code_point_utf8(rebuilt, code_point);
        valid = valid && code_point >= 0;
        rest.remove_prefix(static_cast<std::size_t>(length > 0 ? length : 1));
    }

    std::u16string const wide = utf8_to_wide(text);
    if (wide.size() > text.size()) std::abort();
    std::u16string ascii_in;
    std::u16string ascii_out;
    for (char const c : text)
        if (static_cast<unsigned char>(c) < 0x80) ascii_in += char16_t(c);
    for (char16_t const c : wide)
        if (c < 0x80) ascii_out += c;
    if (ascii_in != ascii_out) std::abort();
    if (utf8_to_wide(wide_to_utf8(wide)) != wide) std::abort();
    if (valid && wide_to_utf8(wide) != text) std::abort();

    try
    {
        utf8_latin1(text);
    }
    catch (std::invalid_argument const&)
    {
        // Its documented answer to text beyond Latin-1.
    }
    latin1_to_utf8(text);
    return 0;
}
