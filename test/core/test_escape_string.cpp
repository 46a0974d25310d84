/*
 * Checks percent-escaping for query values, paths and whole URLs, and the decoding that reverses
 * it. Values and paths have every "%" escaped, while whole URLs keep escapes that are already
 * there.
 */
#include "quillon/escape_string.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace quillon;

TEST(escape_string, query_values_keep_only_unreserved_bytes)
{
    EXPECT_EQ(escape_string("-_!.~*()"), "-_!.~*()");
    EXPECT_EQ(escape_string("azAZ09"), "azAZ09");
    EXPECT_EQ(escape_string("/"), "%2f");
    // "+" has to be escaped because unescape_string reads a bare one as a space.
    EXPECT_EQ(escape_string("a b?&=%+"), "a%20b%3f%26%3d%25%2b");
    EXPECT_EQ(escape_string(std::string("\0\xff", 2)), "%00%ff");
}

TEST(escape_string, paths_keep_slashes)
{
    EXPECT_EQ(escape_path("/a b/c-d"), "/a%20b/c-d");
    EXPECT_EQ(escape_path("%?"), "%25%3f");
    // With 0 as the second argument "?" and "%" pass through, and only the zero byte is escaped,
    // as %00.
    EXPECT_EQ(escape_string_impl(std::string("?%\0", 3), 0), "?%%00");
}

TEST(escape_string, every_byte_round_trips)
{
    std::string all;
    // The counter is an int because an unsigned char could never reach 256.
    for (int b = 0; b < 256; ++b) all += char(b);
    std::string const escaped = escape_string(all);
    EXPECT_EQ(escaped.find_first_not_of("%-_!.~*()ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    error_code ec;
    EXPECT_EQ(unescape_string(escaped, ec), all);
    EXPECT_FALSE(ec);
}

TEST(escape_string, unescape_cases)
{
    struct row
    {
        std::string text, decoded;
        bool bad;
    };
    // On a bad escape the text decoded so far is still returned: "x%G1y" gives "x" along with the
    // error.
    row const rows[] = {
        {"a+b", "a b", false},
        {"%41", "A", false},
        {"%4a%4A", "JJ", false},
        {"%00x", std::string("\0x", 2), false},
        {"plain/text", "plain/text", false},
        {"ab%4", "ab", true}, // one digit at the end
        {"x%G1y", "x", true},
        {"a%1Gb", "a", true},
        {"a+%", "a ", true},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.text);
        error_code ec;
        EXPECT_EQ(unescape_string(r.text, ec), r.decoded);
        EXPECT_EQ(ec, r.bad ? error_code(errors::invalid_escaped_string) : error_code());
    }
}

// Only bytes a URL may not hold are escaped: existing escapes and the query stay as they are.
TEST(escape_string, url_path_escaped_once)
{
    struct row
    {
        std::string url, expected;
    };
    // A "%" is kept only when two hex digits follow, so "%20" stays and "%zz" becomes "%25zz". An
    // empty path becomes "/". Input that does not parse as a URL, such as the last two rows, comes
    // back unchanged, blanks included.
    row const rows[] = {
        {"http://h/a b?x=1&y=2", "http://h/a%20b?x=1&y=2"},
        {"http://h/a%20b", "http://h/a%20b"},
        {"http://h/a%20b c", "http://h/a%20b%20c"},
        {"http://h/100%", "http://h/100%25"},
        {"http://h/%zz", "http://h/%25zz"},
        {"http://h/caf\xc3\xa9", "http://h/caf%c3%a9"},
        {"http://u:p@[::1]:8080/a b", "http://u:p@[::1]:8080/a%20b"},
        {"http://h:99/a b", "http://h:99/a%20b"},
        {"http://h?q=a b", "http://h/?q=a%20b"},
        {"http://h/a;b,c$d@e:f+g", "http://h/a;b,c$d@e:f+g"},
        {"bad url with blank", "bad url with blank"},
        {"http://h_x/a b", "http://h_x/a b"},
    };
    for (auto const& r : rows) EXPECT_EQ(escape_url_path_if_needed(r.url), r.expected) << r.url;
}
