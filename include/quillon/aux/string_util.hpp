// Byte-wise text routines: ASCII classes, case-insensitive tests, trimming, splitting and decimals.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace quillon::aux {

// Character classes work on single bytes; no locale and no UTF-8 beyond ASCII.
constexpr bool is_digit(char c) noexcept { return unsigned(c - '0') < 10; }
constexpr bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_print(char c) noexcept { return c >= 32 && c <= 126; }
constexpr bool is_whitespace(char c) noexcept { return c == ' ' || (c >= 9 && c <= 13); }
constexpr bool is_space(char c) noexcept { return is_whitespace(c); }
constexpr char to_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when text starts with prefix, ASCII letters folded; an empty prefix always matches.
bool string_begins_no_case(std::string_view prefix, std::string_view text) noexcept;
bool string_equal_no_case(std::string_view a, std::string_view b) noexcept;
// Case matters here.
bool string_ends_with(std::string_view text, std::string_view suffix) noexcept;

std::string_view trim_left(std::string_view text) noexcept;
std::string_view trim(std::string_view text) noexcept;

// (before, after) the first separator; (text, empty) without one.
std::pair<std::string_view, std::string_view> split_string(std::string_view text, char separator) noexcept;

// Offset of the first occurrence of needle, -1 when there is none; an empty needle is at 0.
int search_bytes(std::span<char const> needle, std::span<char const> haystack) noexcept;

// An optional '-' and the leading decimal digits; what follows them is ignored. Empty without a
// digit or when the value leaves the signed 32-bit range.
std::optional<std::int32_t> parse_int(std::string_view text) noexcept;

// Decimal text, zero-terminated; 22 characters hold the most negative value with its sign.
std::array<char, 22> to_string(std::int64_t value) noexcept;

// A zero-terminated heap copy of text, null for empty text.
std::unique_ptr<char[]> allocate_string_copy(std::string_view text);

} // namespace quillon::aux
