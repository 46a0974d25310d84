// Cleaning of path elements and names read from metadata, and UTF-8 repair.
#include "quillon/aux/sanitize.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillon::aux {
namespace {

// Runs the sanitizer on its own copy of the path and returns the result, so a table row can state
// input and outcome as plain values. The rows fix which characters are dropped, which become an
// underscore, and what is appended when nothing usable remains. Further tests cover the shortening
// of long elements and the in-place repair of text that is not valid UTF-8.
std::string sanitized(std::string path, std::string_view element, bool force)
{
    sanitize_path_element(path, element, force);
    return path;
}

TEST(sanitize_path_element, table)
{
    struct row
    {
        std::string path;
        std::string element;
        // When set, an element that cleans to nothing still adds "_". When clear, it is skipped,
        // so "T" stays "T"; an empty path gets "_" even then, except for "." and "..".
        bool force;
        std::string expected;
    };
    // U+202E right-to-left override, U+200B zero-width space, U+FEFF byte-order mark.
    row const rows[] = {
        {"", "name", false, "name"},
        {"T", "a.txt", true, "T/a.txt"},
        {"", ".", false, ""},
        {"", "..", false, ""},
        {"", "...", false, "_"},
        {"", "   ", false, "_"},
        {"", "", false, "_"},
        {"T", ".", true, "T/_"},
        {"T", "..", true, "T/_"},
        {"T", "", true, "T/_"},
        {"T", "...", true, "T/_"},
        {"T", ".", false, "T"},
        {"T", "..", false, "T"},
        {"T", "...", false, "T"},
        {"T", "a.", true, "T/a"},
        {"T", "a. . ", true, "T/a"},
        {"T", "con?.txt", true, "T/con_.txt"},
        {"T", "<>\"|*:", true, "T/______"},
        {"T", "a/b\\c", true, "T/abc"},
        {"T", std::string("a\0b", 3), true, "T/ab"},
        {"T", "\x01\x1f\x7f", true, "T/___"},
        {"T", "\xc2\x80\xc2\x9f", true, "T/__"},
        {"T", "evil\xe2\x80\xaetxt.exe", true, "T/eviltxt.exe"},
        {"T",
         "a\xe2\x80\x8b\xef\xbb\xbf"
         "b",
         true, "T/ab"},
        {"T", "\xe2\x80\xae", false, "T"},
        {"T", "\xe2\x80\xae", true, "T/_"},
        {"T",
         "bad\xff"
         "byte",
         true, "T/bad_byte"},
        {"T", "caf\xc3\xa9", true, "T/caf\xc3\xa9"},
    };
    for (auto const& r : rows)
    {
        // Some inputs hold control bytes or an embedded zero, which PrintToString shows escaped.
        SCOPED_TRACE(testing::PrintToString(r.path) + " + " + testing::PrintToString(r.element));
        EXPECT_EQ(sanitized(r.path, r.element, r.force), r.expected);
    }
}

TEST(sanitize_path_element, long_element_keeps_a_short_extension)
{
    std::string const with_extension = std::string(296, 'a') + ".txt";
    // The 300 bytes are cut to 240 characters plus the four of ".txt", so the extension comes on
    // top of the limit.
    EXPECT_EQ(sanitized("T", with_extension, true), "T/" + std::string(240, 'a') + ".txt");

    // The last dot stands 14 bytes before the end: too far to keep.
    std::string const far_dot = std::string(286, 'a') + "." + std::string(13, 'b');
    ASSERT_EQ(far_dot.size(), 300u);
    EXPECT_EQ(sanitized("T", far_dot, true), "T/" + std::string(240, 'a'));

    // Characters, not bytes, are counted: 240 two-byte letters make 480 bytes.
    std::string multibyte;
    for (int i = 0; i < 250; ++i) multibyte += "\xc3\xa9";
    // 480 bytes are 240 whole letters: the cut must not split a two-byte sequence.
    EXPECT_EQ(sanitized("", multibyte + ".ext", false), multibyte.substr(0, 480) + ".ext");

    // 239 characters are left alone.
    std::string const short_enough = std::string(239, 'a');
    EXPECT_EQ(sanitized("", short_enough, false), short_enough);
}

TEST(verify_encoding, repairs_invalid_sequences)
{
    std::string empty;
    EXPECT_TRUE(verify_encoding(empty));

    std::string good = "caf\xc3\xa9 \xf0\x9f\x98\x80";
    std::string const original = good;
    EXPECT_TRUE(verify_encoding(good));
    EXPECT_EQ(good, original);

    // Each broken sequence becomes one underscore whatever its length: a lone byte, a three-byte
    // encoded surrogate, and a three-byte form that ends after two. The literal is split because a
    // hex escape would swallow the b or c after it.
    std::string bad = "a\xff"
                      "b\xed\xa0\x80"
                      "c\xe2\x82";
    EXPECT_FALSE(verify_encoding(bad));
    EXPECT_EQ(bad, "a_b_c_");
}

} // namespace
} // namespace quillon::aux
