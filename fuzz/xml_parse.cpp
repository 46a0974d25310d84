// Tokenizes arbitrary text as XML; every token but an error's message is a view into the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillon/aux/xml_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const inside = [&](std::string_view view) {
        return view.empty() || (view.data() >= text.data() && view.data() + view.size() <= text.data() + text.size());
    };
    using quillon::aux::xml_token;
    quillon::aux::xml_parse(text, [&](xml_token token, std::string_view name, std::string_view value) {
        if (token != xml_token::parse_error && (!inside(name) || !inside(value))) std::abort();
    });
    return 0;
}
