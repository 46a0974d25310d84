// Percent-encoding of query values, magnet fields and URL paths, and its decoding.
#pragma once

#include "quillon/error_code.hpp"

#include <string>
#include <string_view>

namespace quillon {

// Copies the bytes found in the escape table from `offset` on and writes every other byte
// (always a zero byte) as '%' and two lower-case hex digits.
std::string escape_string_impl(std::string_view bytes, int offset);

// Letters, digits and "-_!.~*()" stay: query values and magnet fields.
std::string escape_string(std::string_view bytes);

// As escape_string, '/' stays too: URL paths.
std::string escape_path(std::string_view bytes);

// The URL with the bytes of its path that may not appear in a URL escaped; valid escapes
// and the query's separators stay. A URL that needs nothing, or does not split, is returned as it is.
std::string escape_url_path_if_needed(std::string_view url);

// '+' becomes a blank and "%xx" (either case) its byte. A bad or cut escape sets `ec` to
// invalid_escaped_string and returns what was decoded before it.
std::string unescape_string(std::string_view text, error_code& ec);

} // namespace quillon
