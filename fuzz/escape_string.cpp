// Unescapes arbitrary text, and checks that escaping any bytes unescapes back to them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillon/escape_string.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    error_code ec;
    unescape_string(text, ec);
    escape_path(text);
    escape_url_path_if_needed(text);

    error_code round_trip_ec;
    std::string const back = unescape_string(escape_string(text), round_trip_ec);
    if (round_trip_ec || back != text) std::abort();
    return 0;
}
