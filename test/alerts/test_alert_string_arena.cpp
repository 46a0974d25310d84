// Appending to the alert string arena: offsets, reserved sizes of formatted lines, refusals.
#include "quillon/alert_string_arena.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>

namespace quillon {
namespace {

// Checks an arena that hands out integer offsets into one growing block of storage, which ptr()
// turns into addresses on demand. Each test appends to arenas of its own through copy, reserve or
// format calls, then compares offsets, total size or the text read back. Since growth may move the
// storage, callers keep offsets and ask ptr() again after an append. An empty buffer or a size
// below one returns -1 and adds nothing.
TEST(alert_string_arena, data_is_found_by_offset_after_growth)
{
    alert_string_arena arena;
    std::int32_t const first = arena.copy_string("first");
    std::int32_t const buffer = arena.copy_buffer(std::string_view("\x01\x02\x03", 3));
    std::int32_t const region = arena.allocate(4);
    std::memcpy(arena.ptr(region), "abcd", 4);
    // Enough to move the storage several times.
    std::string const big(100000, 'x');
    std::int32_t const last = arena.copy_string(big);

    EXPECT_EQ(first, 0);
    // copy_string also stores a terminator and copy_buffer does not: "first" takes 6 bytes, the
    // three raw bytes end at 9, and the 4 reserved ones end at 13.
    EXPECT_EQ(buffer, 6);
    EXPECT_EQ(region, 9);
    EXPECT_EQ(last, 13);
    EXPECT_STREQ(arena.ptr(first), "first");
    EXPECT_EQ(std::string_view(arena.ptr(buffer), 3), "\x01\x02\x03");
    EXPECT_EQ(std::string_view(arena.ptr(region), 4), "abcd");
    EXPECT_EQ(arena.ptr(last), big);
    EXPECT_EQ(arena.size(), 13 + 100001);
}

TEST(alert_string_arena, refusals_leave_the_arena_unchanged)
{
    alert_string_arena arena;
    arena.copy_string("x");
    EXPECT_EQ(arena.copy_buffer({}), -1);
    EXPECT_EQ(arena.allocate(0), -1);
    EXPECT_EQ(arena.allocate(-5), -1);
    EXPECT_EQ(arena.size(), 2);
    EXPECT_STREQ(arena.ptr(-1), "");
}

TEST(alert_string_arena, formatted_line_reserves_at_least_513_bytes)
{
    // The reserve is the longer of 512 and the text length, plus one: 513 characters take 514
    // bytes, while 10 still take 513.
    struct
    {
        int length;
        int occupies;
    } const cases[] = {{0, 513}, {10, 513}, {512, 513}, {513, 514}, {600, 601}};
    for (auto const& c : cases)
    {
        alert_string_arena arena;
        std::string const text(static_cast<std::size_t>(c.length), 'a');
        std::int32_t const at = arena.format_string("%s", text.c_str());
        EXPECT_EQ(at, 0);
        EXPECT_EQ(arena.size(), c.occupies) << c.length;
        EXPECT_EQ(arena.ptr(at), text);
    }
}

TEST(alert_string_arena, format_arguments_survive_a_second_pass)
{
    alert_string_arena arena;
    arena.copy_string("before");
    // The line comes to 707 characters, beyond the 512 of the minimum reserve, so it has to be
    // formatted again with the arguments intact.
    std::string const pad(700, '-');
    std::int32_t const at = arena.format_string("%d %s %s", 42, pad.c_str(), "end");
    EXPECT_EQ(at, 7);
    EXPECT_EQ(arena.ptr(at), "42 " + pad + " end");
    EXPECT_STREQ(arena.ptr(0), "before");
}

TEST(alert_string_arena, failed_format_reads_format_error)
{
    alert_string_arena arena;
    // A wide character with no narrow form in the C locale makes the conversion fail.
    wchar_t const unconvertible[] = {wchar_t(0xd800), 0};
    std::int32_t const at = arena.format_string("%ls", unconvertible);
    EXPECT_EQ(at, 0);
    EXPECT_STREQ(arena.ptr(at), "(format error)");
    // 14 characters and a terminator: the fallback text does not keep the 513-byte reserve.
    EXPECT_EQ(arena.size(), 15);
}

TEST(alert_string_arena, reset_empties_and_records_the_generation)
{
    alert_string_arena arena;
    arena.copy_string("gone");
    arena.reset(7);
    EXPECT_EQ(arena.size(), 0);
    EXPECT_EQ(arena.generation(), 7);
    EXPECT_EQ(arena.copy_string("new"), 0);
}

} // namespace
} // namespace quillon
