/*
 * Checks three small scanning helpers: one trims blanks, one cuts a text into parts by moving a
 * pointer, and one rewrites a path in place.
 */
#include "quillon/aux/text_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace quillon::aux;

TEST(text_scan, trim_blanks_removes_only_four_kinds)
{
    EXPECT_EQ(trim_blanks(" \t\r\na b\n\r"), "a b");
    EXPECT_EQ(trim_blanks(" \t "), "");
    EXPECT_EQ(trim_blanks(""), "");
    EXPECT_EQ(trim_blanks("\va\f"), "\va\f");
}

TEST(text_scan, take_until_skips_repeated_delimiters)
{
    std::string_view const text = "a,,b,c";
    char const* pos = text.data();
    char const* const end = text.data() + text.size();
    EXPECT_EQ(take_until(pos, ',', end), "a");
    // The pointer moves past both commas, from index 0 to 3, so no empty part appears between
    // them.
    EXPECT_EQ(pos, text.data() + 3);
    EXPECT_EQ(take_until(pos, ',', end), "b");
    EXPECT_EQ(take_until(pos, ',', end), "c");
    EXPECT_EQ(pos, end);
    EXPECT_EQ(take_until(pos, ',', end), "");
    EXPECT_EQ(pos, end);
}

TEST(text_scan, backslashes_to_slashes)
{
    // The literal holds a\b/c\\d; the doubled backslash becomes two slashes, not one.
    std::string path = "a\\b/c\\\\d";
    backslashes_to_slashes(path);
    EXPECT_EQ(path, "a/b/c//d");
}
