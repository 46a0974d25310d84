// Byte-wise text routines: ASCII classes, case-insensitive tests, trimming, splitting and decimals.
#include "quillon/aux/string_util.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace quillon::aux {

namespace {
// Text helpers that compare, trim, split and search bytes without regard to locale, and convert
// between decimals and integers. The trimming and splitting functions return views into the
// caller's text, which must outlive them; only allocate_string_copy makes a heap copy. Both
// case-insensitive tests compare through this function.
bool equal_no_case(char a, char b) noexcept { return to_lower(a) == to_lower(b); }
} // namespace

bool string_begins_no_case(std::string_view prefix, std::string_view text) noexcept
{
    // The size test must come first, as this form of std::equal reads prefix.size() characters of
    // text unchecked.
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), equal_no_case);
}

bool string_equal_no_case(std::string_view a, std::string_view b) noexcept
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), equal_no_case);
}

bool string_ends_with(std::string_view text, std::string_view suffix) noexcept { return text.ends_with(suffix); }

std::string_view trim_left(std::string_view text) noexcept
{
    auto const first = std::find_if_not(text.begin(), text.end(), is_whitespace);
    text.remove_prefix(static_cast<std::size_t>(first - text.begin()));
    return text;
}

std::string_view trim(std::string_view text) noexcept
{
    text = trim_left(text);
    while (!text.empty() && is_whitespace(text.back())) text.remove_suffix(1);
    return text;
}

// Splits at the first separator only and drops it: "a:b:c" gives "a" and "b:c". A missing
// separator and a trailing one both leave the second part empty.
std::pair<std::string_view, std::string_view> split_string(std::string_view text, char separator) noexcept
{
    auto const pos = text.find(separator);
    if (pos == std::string_view::npos) return {text, {}};
    return {text.substr(0, pos), text.substr(pos + 1)};
}

int search_bytes(std::span<char const> needle, std::span<char const> haystack) noexcept
{
    auto const it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    // An empty needle matches at 0, even in an empty haystack where begin and end are equal.
    if (it == haystack.end() && !needle.empty()) return -1;
    return static_cast<int>(it - haystack.begin());
}

// Reads the leading digits and ignores what follows them, so "12ab" gives 12, while "-" and "+5"
// give nothing.
std::optional<std::int32_t> parse_int(std::string_view text) noexcept
{
    bool const negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);

    // The magnitude may reach 2^31 only with a sign.
    constexpr std::uint32_t limit = 214748364;
    std::uint32_t const last_digit = negative ? 8 : 7;
    std::uint32_t value = 0;
    bool overflow = false;
    std::size_t digits = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits)
    {
        auto const d = static_cast<std::uint32_t>(text[digits] - '0');
        // Checked before multiplying: 214748364 may still take a 7, giving 2147483647, or an 8
        // after a minus sign. Once set, overflow stays set, whatever later digits do to value.
        if (value < limit || (value == limit && d <= last_digit))
            value = value * 10 + d;
        else
            overflow = true;
    }
    if (digits == 0 || overflow) return std::nullopt;
    // Negating as unsigned lets a magnitude of 2147483648 become the lowest int32 without signed
    // overflow.
    return negative ? static_cast<std::int32_t>(0u - value) : static_cast<std::int32_t>(value);
}

std::array<char, 22> to_string(std::int64_t value) noexcept
{
    // The longest result, -9223372036854775808, has 20 characters, so a terminating zero always
    // remains.
    std::array<char, 22> out{};
    // to_chars handles the most negative value; the array stays zero past the digits.
    std::to_chars(out.data(), out.data() + out.size() - 1, value);
    return out;
}

std::unique_ptr<char[]> allocate_string_copy(std::string_view text)
{
    if (text.empty()) return nullptr;
    auto copy = std::make_unique_for_overwrite<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

} // namespace quillon::aux
