// Small scanning helpers shared by the text parsers: trimming blanks, taking fields, unifying slashes.
#pragma once

#include <string>
#include <string_view>

namespace quillon::aux {

// `text` without leading and trailing blanks, tabs, line feeds and carriage returns.
std::string_view trim_blanks(std::string_view text);

// The bytes from `pos` up to `delimiter` (or `end`). `pos` moves past the delimiter and every
// delimiter that directly follows it; without a delimiter it moves to `end`.
std::string_view take_until(char const*& pos, char delimiter, char const* end);

// Turns every '\' into '/'.
void backslashes_to_slashes(std::string& text);

} // namespace quillon::aux
