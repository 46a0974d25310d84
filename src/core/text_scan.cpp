// Trimming, field taking and slash unifying for the text parsers.
#include "quillon/aux/text_scan.hpp"

#include <algorithm>

namespace quillon::aux {

// Small scanning steps for parsers: the views returned point into the caller's text, while
// take_until also moves the caller's position forward.
std::string_view trim_blanks(std::string_view text)
{
    constexpr std::string_view blanks = " \t\n\r";
    auto const first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    auto const last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Swallows a whole run of delimiters: on "a,,b" it returns "a" and leaves pos at 'b'. A leading
// delimiter still yields an empty field.
std::string_view take_until(char const*& pos, char delimiter, char const* end)
{
    char const* const start = pos;
    char const* const found = std::find(start, end, delimiter);
    pos = found;
    while (pos != end && *pos == delimiter) ++pos;
    return {start, std::size_t(found - start)};
}

void backslashes_to_slashes(std::string& text) { std::replace(text.begin(), text.end(), '\\', '/'); }

} // namespace quillon::aux
