/*
 * Checks the table that gives each session counter its public name. Each row ties a dotted name to
 * a value_index, a slot in counters, and to a type that follows from that slot. The tests first
 * check the names and the numbering as a whole, then the order of the rows, and finally the way
 * back from a name to its slot through find_metric_idx. The expected totals are written out as
 * numbers, so adding a metric means updating them here.
 */
#include "quillon/session_stats.hpp"

#include "quillon/aux/counters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

using quillon::find_metric_idx;
using quillon::metric_type_t;
using quillon::session_stats_metrics;
using quillon::aux::counters;

// A name is a group and a metric joined by exactly one dot, with at least one character on either
// side.
TEST(session_stats, names_unique_and_dotted)
{
    std::set<std::string_view> names;
    for (auto const& m : session_stats_metrics())
    {
        std::string_view const name = m.name;
        // insert reports false for a name that is already in the set, so a duplicate is named in
        // the failure.
        EXPECT_TRUE(names.insert(name).second) << name;
        auto const dot = name.find('.');
        ASSERT_NE(dot, std::string_view::npos) << name;
        EXPECT_GT(dot, 0u) << name;
        EXPECT_LT(dot + 1, name.size()) << name;
        EXPECT_EQ(name.find('.', dot + 1), std::string_view::npos) << name;
        EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char ch) {
            return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '.';
        })) << name;
    }
    EXPECT_EQ(names.size(), 318u);
}

TEST(session_stats, indices_dense_and_kinds_split_at_the_first_gauge)
{
    auto const metrics = session_stats_metrics();
    ASSERT_EQ(metrics.size(), std::size_t(counters::num_metrics));
    std::vector<int> indices;
    int gauges = 0;
    for (auto const& m : metrics)
    {
        indices.push_back(m.value_index);
        // Slots 0 to 234 are counters and 235 to 317 are gauges, which gives the 235 and 83
        // counted below.
        auto const expected = m.value_index >= 235 ? metric_type_t::gauge : metric_type_t::counter;
        EXPECT_EQ(m.type, expected) << m.name;
        gauges += m.type == metric_type_t::gauge;
    }
    EXPECT_EQ(gauges, 83);
    EXPECT_EQ(int(metrics.size()) - gauges, 235);
    std::sort(indices.begin(), indices.end());
    // After sorting, position i has to hold i. A duplicate or a gap shifts what follows: 0, 1, 1,
    // 3 fails at position 2.
    for (int i = 0; i < counters::num_metrics; ++i) EXPECT_EQ(indices[i], i);
}

// The position of a row is not its slot: row 27 describes slot 43. Code that reads a counter has
// to go through value_index.
TEST(session_stats, rows_listed_in_table_order)
{
    auto const metrics = session_stats_metrics();
    ASSERT_EQ(metrics.size(), 318u);
    EXPECT_STREQ(metrics[0].name, "peer.error_peers");
    EXPECT_EQ(metrics[0].value_index, 0);
    EXPECT_EQ(metrics[0].type, metric_type_t::counter);
    EXPECT_STREQ(metrics[27].name, "peer.connect_timeouts");
    EXPECT_EQ(metrics[27].value_index, 43);
    EXPECT_STREQ(metrics[317].name, "tracker.num_queued_tracker_announces");

    auto const first_gauge =
        std::find_if(metrics.begin(), metrics.end(), [](auto const& m) { return m.value_index == 235; });
    ASSERT_NE(first_gauge, metrics.end());
    EXPECT_STREQ(first_gauge->name, "ses.num_checking_torrents");
    EXPECT_EQ(first_gauge->type, metric_type_t::gauge);
}

// The match is exact in length and case. A missing letter, a trailing space, a missing group and
// capitals all give -1.
TEST(session_stats, find_metric_idx_matches_whole_names_only)
{
    struct lookup
    {
        std::string_view name;
        int expected;
    };
    // The last row is 18 bytes long: the 16 of a valid name, a zero byte and an x. A lookup that
    // stopped at the zero byte would return 0 for it.
    lookup const cases[] = {
        {"peer.error_peers", 0},
        {"tracker.num_queued_tracker_announces", 317},
        {"disk.request_latency", 266},
        {"sock_bufs.socket_send_size3", 179},
        {"disk.disk_read_latency20", 234},
        {"peer.error_peer", -1},
        {"peer.error_peers ", -1},
        {"error_peers", -1},
        {"PEER.ERROR_PEERS", -1},
        {"", -1},
        {std::string_view("peer.error_peers\0x", 18), -1},
    };
    for (auto const& tc : cases) EXPECT_EQ(find_metric_idx(tc.name), tc.expected) << tc.name;
}

TEST(session_stats, every_name_finds_its_index)
{
    for (auto const& m : session_stats_metrics()) EXPECT_EQ(find_metric_idx(m.name), m.value_index) << m.name;
}
