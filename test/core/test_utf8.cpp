#include "quillon/utf8.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace quillon;

TEST(utf8, parse_codepoint_cases)
{
    struct row
    {
        std::string bytes;
        int code_point;
        int length;
    };
    row const rows[] = {
        {"", -1, 0},
        {"A", 'A', 1},
        {"\xc3\xa9x", 0xe9, 2},
        {"\xe2\x82\xac", 0x20ac, 3},
        {"\xf0\x9f\x98\x80", 0x1f600, 4},
        {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
        {"\x80", -1, 1}, // continuation byte as lead
        {"\xfc\x80\x80\x80\x80\x80", -1, 1},
        {"\xc0\x80", -1, 2},         // over-long NUL
        {"\xe0\x80\x80", -1, 3},     // over-long in three bytes
        {"\xf0\x80\x80\x80", -1, 4}, // over-long in four bytes
        {"\xe2", -1, 1},             // cut off: consumes what is there
        {"\xe2\x82", -1, 2},
        {"\xe2\x28\xa1", -1, 3},         // bad continuation consumes the announced length
        {"\xf8\x88\x80\x80\x80", -1, 5}, // five-byte forms never decode
        {"\xed\xa0\x80", -1, 3},         // surrogate
        {"\xf4\x90\x80\x80", -1, 4},     // above U+10FFFF
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(testing::PrintToString(r.bytes));
        auto const [cp, length] = parse_utf8_codepoint(r.bytes);
        EXPECT_EQ(cp, r.code_point);
        EXPECT_EQ(length, r.length);
    }
}

TEST(utf8, every_code_point_round_trips)
{
    for (int cp = 0; cp <= 0x10ffff; ++cp)
    {
        std::string s;
        append_utf8_codepoint(s, cp);
        if (cp >= 0xd800 && cp <= 0xdfff)
        {
            ASSERT_EQ(s, "_") << cp;
            continue;
        }
        int const expected_length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        ASSERT_EQ(parse_utf8_codepoint(s), std::make_pair(cp, expected_length)) << cp;
    }
    std::string s;
    append_code_point_utf8(s, 0x110000);
    EXPECT_EQ(s, "_");
}

TEST(utf8, latin1_round_trip)
{
    std::string all;
    for (int b = 0; b < 256; ++b) all += char(b);
    std::string const utf8 = latin1_to_utf8(all);
    EXPECT_EQ(utf8.size(), 128u + 2 * 128u);
    EXPECT_EQ(utf8_latin1(utf8), all);
    EXPECT_EQ(utf8_latin1(""), "");
}

TEST(utf8, latin1_refuses_what_does_not_fit)
{
    auto message_for = [](std::string const& text) {
        try
        {
            utf8_latin1(text);
        }
        catch (std::invalid_argument const& e)
        {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message_for("ab\xc4\x80"), "code point out of latin1 range: 256");
    EXPECT_EQ(message_for("\xc3"), "code point out of latin1 range: -1");
    EXPECT_EQ(message_for("\xc0\x80"), "code point out of latin1 range: -1");
}

TEST(utf8, wide_round_trip)
{
    std::string const text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    std::u16string const wide = utf8_to_wide(text);
    EXPECT_EQ(wide, (std::u16string{u'a', u'\u00e9', u'\u20ac', char16_t(0xd83d), char16_t(0xde00)}));
    EXPECT_EQ(wide_to_utf8(wide), text);
}

TEST(utf8, wide_conversions_replace_invalid_sequences)
{
    EXPECT_EQ(utf8_to_wide("a\xff"
                           "b\xe2\x82"),
              (std::u16string{u'a', u'\ufffd', u'b', u'\ufffd'}));
    // Unpaired surrogates on either side.
    EXPECT_EQ(wide_to_utf8(std::u16string{char16_t(0xd800), u'x', char16_t(0xdc00)}), "\xef\xbf\xbdx\xef\xbf\xbd");
    EXPECT_EQ(wide_to_utf8(std::u16string{char16_t(0xd800)}), "\xef\xbf\xbd");
}

// Each invalid part is one U+FFFD: the lead byte with the continuation bytes that still fit it, as
// a substituting decoder reads it. A byte that cuts a sequence short is read again on its own.
TEST(utf8, wide_conversion_replaces_only_the_invalid_part)
{
    constexpr char16_t bad = u'\ufffd';
    struct row
    {
        std::string bytes;
        std::u16string wide;
    };
    row const rows[] = {
        {"\xe2"
         "A",
         {bad, u'A'}},
        {"\xe2"
         "AB",
         {bad, u'A', u'B'}},
        {"\xe2\x82"
         "A",
         {bad, u'A'}},
        {"\xf0\x9f\x98"
         "A",
         {bad, u'A'}},
        {"a\xf0\x9f", {u'a', bad}}, // cut off by the end
        {"\xf0\x9f\x98\x80\xe2", {char16_t(0xd83d), char16_t(0xde00), bad}},
        {"\x80"
         "A",
         {bad, u'A'}}, // lone continuation byte
        {"\xe2(\xa1", {bad, u'(', bad}},
        {"\xc0\x80"
         "A",
         {bad, bad, u'A'}},                                  // over-long: 0xC0 starts nothing
        {"\xe0\x80\x80", {bad, bad, bad}},                   // over-long in three bytes
        {"\xed\xa0\x80x", {bad, bad, bad, u'x'}},            // surrogate
        {"\xf4\x90\x80\x80", {bad, bad, bad, bad}},          // above U+10FFFF
        {"\xf8\x88\x80\x80\x80", {bad, bad, bad, bad, bad}}, // five-byte form
        {"\xff\xfe", {bad, bad}},
    };
    for (auto const& r : rows) EXPECT_EQ(utf8_to_wide(r.bytes), r.wide) << testing::PrintToString(r.bytes);
}

TEST(utf8, the_process_code_page_is_utf8_so_text_is_never_transcoded)
{
    struct row
    {
        std::string text;
        unsigned source;
        unsigned target;
    };
    // Latin-1 (1252) and the OEM code page (437) are asked for too: a UTF-8 process keeps its bytes.
    row const rows[] = {
        {"caf\xc3\xa9", utf8_code_page, utf8_code_page},
        {"caf\xc3\xa9", 1252, utf8_code_page},
        {"caf\xe9", utf8_code_page, 437},
        {"a\xff\xc3", 1252, 437},
        {"", 1252, utf8_code_page},
    };
    for (auto const& r : rows)
        EXPECT_EQ(transcode_code_page(r.text, r.source, r.target), r.text) << testing::PrintToString(r.text);
    EXPECT_EQ(native_to_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(native_to_utf8("a\xff"), "a\xff");
}
