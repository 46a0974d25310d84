// Alert type names and the host's names for the category bits.
#include "quillon/alert.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quillon {
namespace {

// Numbers 63 and 72 are the gaps, which leaves 108 - 2 = 106 names. A repeated name shows up as an
// insert that reports false.
TEST(alert_name, table_has_108_unique_names_and_two_gaps)
{
    EXPECT_EQ(num_alert_types, 108);
    std::set<std::string> names;
    for (int type = 0; type < num_alert_types; ++type)
    {
        std::string const name = alert_name(type);
        if (type == 63 || type == 72)
            EXPECT_EQ(name, "") << type;
        else
            EXPECT_TRUE(names.insert(name).second) << name;
    }
    EXPECT_EQ(names.size(), 106u);
    EXPECT_STREQ(alert_name(0), "torrent");
    EXPECT_STREQ(alert_name(static_cast<int>(alert_number::alerts_dropped)), "alerts_dropped");
    EXPECT_EQ(static_cast<int>(alert_number::alerts_dropped), 95);
    EXPECT_EQ(static_cast<int>(alert_number::torrent_error), 64);
    EXPECT_STREQ(alert_name(107), "ip_ban");
}

// 108 is the first number past the table, and -1 the last one before it.
TEST(alert_name, numbers_outside_the_table_have_an_empty_name)
{
    for (int type : {-1, 108, 1000}) EXPECT_STREQ(alert_name(type), "") << type;
}

TEST(alert_category, short_names_name_distinct_single_bits)
{
    std::set<std::string> short_names, long_names;
    // Collects the bits of the rows with a short name, so that a bit used twice is caught and the
    // final sum can be compared: 0x1ffef7f.
    alert_category_t seen{};
    for (auto const& row : alert_category_names())
    {
        ASSERT_NE(row.long_name, nullptr);
        EXPECT_TRUE(long_names.insert(row.long_name).second) << row.long_name;
        // Long names are checked for every row before this line; the bit checks apply only to rows
        // with a short name, other than `all`.
        if (row.category == alert_category::all || row.short_name == nullptr) continue;
        auto const bits = static_cast<std::uint32_t>(row.category);
        // Clearing the lowest set bit must leave nothing: 0x40 & 0x3f is 0, while 0x60 & 0x5f
        // leaves 0x40.
        EXPECT_EQ(bits & (bits - 1), 0u) << row.short_name;
        EXPECT_FALSE(seen & row.category) << row.short_name;
        seen |= row.category;
        EXPECT_TRUE(short_names.insert(row.short_name).second);
    }
    // Every bit up to 0x1000000 but 0x1000 and progress (0x80, which has only a long name).
    EXPECT_EQ(static_cast<std::uint32_t>(seen), 0x1ffffffu & ~0x1000u & ~0x80u);
}

TEST(alert_category, rows_singled_out)
{
    // An unknown name yields the empty category, which then fails the comparison with the expected
    // one.
    auto const long_name_of = [](std::string_view name) {
        for (auto const& row : alert_category_names())
            if (name == row.long_name) return row.category;
        return alert_category_t();
    };
    // Two long names share this bit, so at most one of their rows can have a short name; otherwise
    // the test above would see the bit twice.
    EXPECT_EQ(long_name_of("debug_notification"), alert_category::connect);
    EXPECT_EQ(long_name_of("connect_notification"), alert_category::connect);
    EXPECT_EQ(long_name_of("progress_notification"), alert_category::progress);
    EXPECT_EQ(long_name_of("performance_warning"), alert_category::performance_warning);
    EXPECT_EQ(long_name_of("all_categories"), alert_category::all);
    EXPECT_EQ(static_cast<std::uint32_t>(alert_category::all), 0xffffffffu);
    EXPECT_EQ(static_cast<std::uint32_t>(alert_category::block_progress), 0x1000000u);
}

} // namespace
} // namespace quillon
