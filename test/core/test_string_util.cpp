// Byte-wise text routines.
#include "quillon/aux/string_util.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

using namespace std::string_view_literals;
namespace aux = quillon::aux;

TEST(string_util, character_classes)
{
    // Runs through every byte value. Those from 0x80 up are negative where char is signed; they
    // must fall in no class and pass through to_lower unchanged.
    for (int i = 0; i < 256; ++i)
    {
        char const c = static_cast<char>(i);
        EXPECT_EQ(aux::is_letter(c), (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z')) << i;
        EXPECT_EQ(aux::is_print(c), i >= 0x20 && i <= 0x7e) << i;
        EXPECT_EQ(aux::is_whitespace(c), i == ' ' || (i >= 9 && i <= 13)) << i;
        EXPECT_EQ(aux::is_space(c), aux::is_whitespace(c)) << i;
        char const lower = aux::to_lower(c);
        if (i >= 'A' && i <= 'Z')
            EXPECT_EQ(lower, i - 'A' + 'a');
        else
            EXPECT_EQ(lower, c) << i;
    }
}

TEST(string_util, case_insensitive_comparisons)
{
    EXPECT_TRUE(aux::string_begins_no_case("ABC", "abcdef"));
    // A prefix longer than the text is a plain mismatch.
    EXPECT_FALSE(aux::string_begins_no_case("abcdefg", "abcdef"));
    EXPECT_TRUE(aux::string_begins_no_case("", ""));
    EXPECT_TRUE(aux::string_begins_no_case("", "x"));
    EXPECT_FALSE(aux::string_begins_no_case("abd", "ABCdef"));

    EXPECT_TRUE(aux::string_equal_no_case("HttP", "hTTp"));
    EXPECT_FALSE(aux::string_equal_no_case("abc", "ABCD"));
    EXPECT_FALSE(aux::string_equal_no_case("ABCD", "abc"));
    // Only ASCII letters fold: '@' and '`' sit next to 'A' and 'a' but are distinct.
    EXPECT_FALSE(aux::string_equal_no_case("@", "`"));

    // The text comes first and the suffix second, the reverse of string_begins_no_case, and here
    // case counts.
    EXPECT_TRUE(aux::string_ends_with("file.torrent", ".torrent"));
    EXPECT_FALSE(aux::string_ends_with("file.TORRENT", ".torrent"));
    EXPECT_FALSE(aux::string_ends_with("nt", "ent"));
    EXPECT_TRUE(aux::string_ends_with("x", ""));
}

TEST(string_util, trimming)
{
    EXPECT_EQ(aux::trim_left(" \t\r\n\v\fab c "), "ab c ");
    EXPECT_EQ(aux::trim(" \t ab c \n"), "ab c");
    EXPECT_EQ(aux::trim("   "), "");
    EXPECT_EQ(aux::trim(""), "");
    // 0x1f and 0x0e are control bytes outside the range 9 to 13, so trim keeps them. The literal
    // is split because "\x1fa" would read as a single hex escape.
    EXPECT_EQ(aux::trim("\x1f"
                        "a\x0e"),
              "\x1f"
              "a\x0e");
}

TEST(string_util, split_string_at_first_separator)
{
    using pair = std::pair<std::string_view, std::string_view>;
    EXPECT_EQ(aux::split_string("a:b:c", ':'), pair("a", "b:c"));
    EXPECT_EQ(aux::split_string("abc", ':'), pair("abc", ""));
    // A lone separator and an empty text give the same pair, so the result does not tell whether a
    // separator was found.
    EXPECT_EQ(aux::split_string(":", ':'), pair("", ""));
    EXPECT_EQ(aux::split_string("", ':'), pair("", ""));
}

TEST(string_util, search_bytes)
{
    // The pattern comes first and the text second; the result is an offset, or -1 for no match.
    EXPECT_EQ(aux::search_bytes("lo"sv, "hello"sv), 3);
    // The sv suffix keeps the full length, so the zero byte is part of the pattern.
    EXPECT_EQ(aux::search_bytes("\0b"sv, "a\0b"sv), 1);
    EXPECT_EQ(aux::search_bytes("x"sv, "hello"sv), -1);
    EXPECT_EQ(aux::search_bytes("hello!"sv, "hello"sv), -1);
    EXPECT_EQ(aux::search_bytes(""sv, "hello"sv), 0);
    EXPECT_EQ(aux::search_bytes(""sv, ""sv), 0);
}

TEST(string_util, parse_int)
{
    struct row
    {
        std::string_view text;
        std::optional<std::int32_t> value;
    };
    // An optional '-' and then at least one digit are needed, and reading stops at the first other
    // character, so "12ab" gives 12. A value out of range gives no result instead of being
    // clamped. The minimum is accepted although 2147483648, its magnitude, does not fit the type.
    row const rows[] = {
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"007", 7},
        {"0", 0},
        {"-0", 0},
        {"12ab", 12},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"--5", std::nullopt},
        {"-42", -42},
    };
    for (auto const& r : rows) EXPECT_EQ(aux::parse_int(r.text), r.value) << r.text;
}

TEST(string_util, to_string_of_int64)
{
    EXPECT_STREQ(aux::to_string(0).data(), "0");
    EXPECT_STREQ(aux::to_string(-1).data(), "-1");
    EXPECT_STREQ(aux::to_string(std::numeric_limits<std::int64_t>::max()).data(), "9223372036854775807");
    // The minimum cannot be negated within 64 bits, so it is the edge case for the sign. Its text
    // is the longest possible: a minus and 19 digits, 20 characters.
    auto const min = aux::to_string(std::numeric_limits<std::int64_t>::min());
    EXPECT_STREQ(min.data(), "-9223372036854775808");
    EXPECT_EQ(std::string_view(min.data()).size(), 20u);
}

TEST(string_util, allocate_string_copy)
{
    // Empty input gives null, not an empty string, so a caller must check before reading.
    EXPECT_EQ(aux::allocate_string_copy(""), nullptr);
    auto const copy = aux::allocate_string_copy("a\0b"sv);
    ASSERT_NE(copy, nullptr);
    // Looks at one byte more than was copied: the inner zero is kept and a terminating zero
    // follows.
    EXPECT_EQ(std::string_view(copy.get(), 4), "a\0b\0"sv);
}
