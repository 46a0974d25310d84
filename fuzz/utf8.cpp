// Reads arbitrary bytes as UTF-8 code points, converts them to UTF-16 and back, and to and from
// Latin-1.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quillon/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    std::string rebuilt;
    for (std::string_view rest = text; !rest.empty();)
    {
        auto const [code_point, length] = parse_utf8_codepoint(rest);
        if (code_point >= 0) append_code_point_utf8(rebuilt, code_point);
        rest.remove_prefix(static_cast<std::size_t>(length > 0 ? length : 1));
    }
    wide_to_utf8(utf8_to_wide(text));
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
