/*
 * Exercises a typed bit set on two tag types over std::uint8_t: the static_asserts fix at compile
 * time that the tags do not mix and that the wrapper adds no size, and the test combines three
 * single-bit colours and compares the raw byte.
 */
#include "quillon/flags.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <type_traits>

namespace {
struct colour_tag;
struct shape_tag;
using colour_t = quillon::bitfield_flag<std::uint8_t, colour_tag>;
using shape_t = quillon::bitfield_flag<std::uint8_t, shape_tag>;

constexpr colour_t red{0x01};
constexpr colour_t green{0x02};
constexpr colour_t blue{0x04};
} // namespace

static_assert(!std::is_convertible_v<colour_t, shape_t>, "flag sets of different tags stay apart");
static_assert(!std::is_convertible_v<colour_t, bool>, "testing a set is explicit");
static_assert(sizeof(colour_t) == 1);

TEST(bitfield_flag, set_operations)
{
    constexpr colour_t yellow = red | green;
    static_assert(static_cast<std::uint8_t>(yellow) == 0x03);

    EXPECT_TRUE(yellow & red);
    EXPECT_FALSE(yellow & blue);
    EXPECT_FALSE(colour_t{});
    EXPECT_EQ(yellow ^ red, green);
    EXPECT_EQ(yellow & ~red, green);
    EXPECT_EQ(static_cast<std::uint8_t>(colour_t::all()), 0xff);
    EXPECT_EQ(static_cast<std::uint8_t>(~colour_t{}), 0xff);

    // The byte goes from 0x01 to 0x05 when blue is added, to 0x04 once red is masked out, and to
    // 0x00 when blue is toggled off.
    colour_t c = red;
    c |= blue;
    EXPECT_EQ(static_cast<std::uint8_t>(c), 0x05);
    c &= ~red;
    EXPECT_EQ(c, blue);
    c ^= blue;
    EXPECT_EQ(c, colour_t{});

    std::ostringstream os;
    os << yellow;
    EXPECT_EQ(os.str(), "3");
}
