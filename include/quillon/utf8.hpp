// UTF-8 code points and the conversions between UTF-8, Latin-1, UTF-16 and the native encoding.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quillon {

// Reads one UTF-8 sequence from the front of `text`: (code point, bytes consumed).
// Every invalid sequence reads as code point -1; only an empty view consumes nothing.
std::pair<int, int> parse_utf8_codepoint(std::string_view text);

// Appends the UTF-8 form of `code_point`; a surrogate or a value above U+10FFFF appends '_'.
void append_code_point_utf8(std::string& out, int code_point);
inline void append_utf8_codepoint(std::string& out, int code_point) { append_code_point_utf8(out, code_point); }

// Every byte becomes the code point of the same value.
std::string latin1_to_utf8(std::string_view bytes);

// The inverse of latin1_to_utf8. Throws std::invalid_argument on an invalid sequence
// or a code point above 255.
std::string utf8_latin1(std::string_view text);

// UTF-8 to UTF-16 and back; invalid input becomes U+FFFD instead of failing. From UTF-8, each
// invalid part (a lead byte and the continuation bytes that still fit it) is one U+FFFD, and the
// byte that broke it off is read again.
std::u16string utf8_to_wide(std::string_view text);
std::string wide_to_utf8(std::u16string_view text);

// The number of the UTF-8 code page, which is the process's code page on Linux.
inline constexpr unsigned utf8_code_page = 65001;

// Converts text from one code page to another. A process whose code page is UTF-8 keeps its text as
// it is, whatever code pages are asked for, and on Linux that is every process.
std::string transcode_code_page(std::string_view text, unsigned source_code_page, unsigned target_code_page);

// Text the operating system hands back (error messages and the like) as UTF-8: transcode_code_page
// from the process's code page.
std::string native_to_utf8(std::string_view text);

} // namespace quillon
