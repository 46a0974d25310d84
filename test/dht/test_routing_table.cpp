// The routing table: which nodes enter, wait or are refused, bucket limits and splits, failures,
// the nearest nodes, the refresh order and re-filing under a new id.
#include "quillon/kademlia/routing_table.hpp"

#include "quillon/hex.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/session_status.hpp"
#include "quillon/settings_pack.hpp"

#include "dht/dht_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace quillon::dht {
namespace {

using boost::asio::ip::udp;
using test::manual_clock;
using test::recording_dht_observer;

// An id whose first two bytes are given; the rest spells `tail`, so that ids stay distinct.
node_id rt_id(std::uint8_t b0, std::uint8_t b1 = 0, std::uint32_t tail = 1)
{
    node_id id;
    id[0] = b0;
    id[1] = b1;
    id[16] = std::uint8_t(tail >> 24);
    id[17] = std::uint8_t(tail >> 16);
    id[18] = std::uint8_t(tail >> 8);
    id[19] = std::uint8_t(tail);
    return id;
}

// Loopback addresses in distinct /24s: 127.<n / 256>.<n % 256>.1.
udp::endpoint rt_ep(int n, int port = 6881)
{
    auto const a = address_v4((127u << 24) | (std::uint32_t(n) << 8) | 1u);
    return {a, std::uint16_t(port)};
}

std::string hex_of(node_id const& id) { return to_hex({id.data(), id.size()}); }

struct table_fixture
{
    explicit table_fixture(node_id const& own = node_id(), udp family = udp::v4())
        : table(own, family, 8, settings, &observer, clock.function())
    {}

    enum class where
    {
        absent,
        live,
        replacement
    };

    where find(node_id const& id) const
    {
        for (auto const& b : table.buckets())
        {
            for (auto const& n : b.live_nodes)
                if (n.id == id) return where::live;
            for (auto const& n : b.replacements)
                if (n.id == id) return where::replacement;
        }
        return where::absent;
    }

    settings_pack settings;
    recording_dht_observer observer;
    manual_clock clock;
    routing_table table;
};

using where = table_fixture::where;

TEST(routing_table, insertions_and_refusals)
{
    table_fixture f;
    node_id const a = rt_id(0x80, 0, 1);
    node_id const b = rt_id(0x80, 0, 2);
    node_id const other = rt_id(0x90, 0, 3);
    node_id const changed = rt_id(0xa0, 0, 4);
    f.table.add_router_node(rt_ep(50));

    enum op
    {
        seen,
        heard
    };
    struct row
    {
        op action;
        node_id id;
        udp::endpoint ep;
        bool added; // node_seen's answer; heard_about has none
        where after;
        std::string log;
    };
    row const rows[] = {
        {seen, a, rt_ep(1), true, where::live, ""},
        // Heard of, not answered: it waits, even when mentioned again.
        {heard, b, rt_ep(2), false, where::replacement, ""},
        {heard, b, rt_ep(2), false, where::replacement, ""},
        {seen, b, rt_ep(2), true, where::live, ""},
        // The own id, a router and the other family never enter.
        {seen, node_id(), rt_ep(3), false, where::absent, ""},
        {seen, other, rt_ep(50), false, where::absent, ""},
        {seen, other, udp::endpoint(boost::asio::ip::make_address("::1"), 6881), false, where::absent, ""},
        // One node per address, one per /24 in a bucket.
        {seen, other, rt_ep(1, 7000), false, where::absent,
         "ignoring node (duplicate IP): " + hex_of(other) + " 127.0.1.1"},
        {seen, other, udp::endpoint(boost::asio::ip::make_address("127.0.1.77"), 6881), false, where::absent,
         "ignoring node: " + hex_of(other) + " 127.0.1.77 existing node: " + hex_of(a) + " 127.0.1.1"},
        // Another id at a known endpoint: refused while unanswered, evicts the old entry once it
        // answers, and enters on its next answer.
        {heard, changed, rt_ep(1), false, where::absent, ""},
        {seen, changed, rt_ep(1), false, where::absent,
         "evicting node (changed ID): old: " + hex_of(a) + " new: " + hex_of(changed) + " 127.0.1.1"},
        {seen, changed, rt_ep(1), true, where::live, ""},
    };
    int line = 0;
    for (row const& r : rows)
    {
        SCOPED_TRACE(line++);
        if (r.action == seen)
            EXPECT_EQ(f.table.node_seen(r.id, r.ep, 50), r.added);
        else
            f.table.heard_about(r.id, r.ep);
        EXPECT_EQ(f.find(r.id), r.after);
        std::vector<std::string> const lines = f.observer.take_lines();
        if (r.log.empty())
            EXPECT_TRUE(lines.empty()) << lines.front();
        else
            EXPECT_EQ(lines, std::vector<std::string>{r.log});
    }
    EXPECT_EQ(f.find(a), where::absent);
    EXPECT_EQ(f.table.size(), std::make_tuple(2, 0, 2));
}

TEST(routing_table, unrestricted_ips_tolerate_a_second_port_and_neighbours)
{
    table_fixture f;
    f.settings.set_bool(settings_pack::dht_restrict_routing_ips, false);
    EXPECT_TRUE(f.table.node_seen(rt_id(0x80, 0, 1), rt_ep(1), 50));
    EXPECT_TRUE(f.table.node_seen(rt_id(0x80, 0, 2), rt_ep(1, 7000), 50));
    EXPECT_TRUE(f.table.node_seen(rt_id(0x80, 0, 3), udp::endpoint(boost::asio::ip::make_address("127.0.1.9"), 1), 50));
    // An unanswered second id at a known endpoint stands beside the old one.
    f.table.heard_about(rt_id(0x80, 0, 4), rt_ep(1));
    EXPECT_EQ(f.find(rt_id(0x80, 0, 4)), where::replacement);
    EXPECT_EQ(f.find(rt_id(0x80, 0, 1)), where::live);
}

TEST(routing_table, filtered_and_unverified_nodes)
{
    table_fixture f;
    ip_filter filter;
    filter.add_rule(boost::asio::ip::make_address("127.0.9.0"), boost::asio::ip::make_address("127.0.9.255"),
                    ip_filter::blocked);
    f.observer.filter = &filter;
    EXPECT_FALSE(f.table.node_seen(rt_id(0x80), rt_ep(9), 10));
    f.settings.set_bool(settings_pack::apply_filter_to_dht, false);
    EXPECT_TRUE(f.table.node_seen(rt_id(0x80), rt_ep(9), 10));

    // BEP 42 is enforced only when asked to; this id does not fit this public address.
    udp::endpoint const public_ep(boost::asio::ip::make_address("124.31.75.21"), 1);
    EXPECT_TRUE(f.table.node_seen(rt_id(0x81), public_ep, 10));
    table_fixture g;
    g.settings.set_bool(settings_pack::dht_enforce_node_id, true);
    EXPECT_FALSE(g.table.node_seen(rt_id(0x81), public_ep, 10));
    g.table.heard_about(rt_id(0x81), public_ep);
    EXPECT_EQ(g.find(rt_id(0x81)), where::absent);
}

// Fills a table with random nodes; returns how many were offered.
int fill_randomly(table_fixture& f, int count, unsigned seed)
{
    std::mt19937 gen(seed);
    for (int i = 0; i < count; ++i)
    {
        node_id id;
        for (auto& byte : id) byte = std::uint8_t(gen());
        f.table.node_seen(id, rt_ep(i + 1), int(gen() % 500));
    }
    return count;
}

TEST(routing_table, bucket_limits_and_filing_by_common_prefix)
{
    struct row
    {
        bool extended;
        std::vector<std::size_t> first_limits;
    };
    for (row const& r : {row{true, {128, 64, 32, 16, 8, 8}}, row{false, {8, 8, 8, 8, 8, 8}}})
    {
        table_fixture f;
        f.settings.set_bool(settings_pack::dht_extended_routing_table, r.extended);
        fill_randomly(f, 3000, 7);
        auto const& buckets = f.table.buckets();
        ASSERT_GT(buckets.size(), r.first_limits.size());
        EXPECT_LE(buckets.size(), 50u);
        for (std::size_t i = 0; i < r.first_limits.size(); ++i)
        {
            EXPECT_EQ(buckets[i].live_nodes.size(), r.first_limits[i]) << i;
            EXPECT_EQ(f.table.bucket_limit(int(i)), int(r.first_limits[i]));
        }
        for (std::size_t i = 0; i < buckets.size(); ++i)
        {
            EXPECT_LE(buckets[i].replacements.size(), 8u) << i;
            for (auto const* list : {&buckets[i].live_nodes, &buckets[i].replacements})
            {
                for (node_entry const& n : *list)
                {
                    int const prefix = 159 - distance_exp(f.table.id(), n.id);
                    EXPECT_EQ(std::size_t(std::min<int>(prefix, int(buckets.size()) - 1)), i);
                }
            }
            for (node_entry const& n : buckets[i].live_nodes) EXPECT_TRUE(n.pinged());
        }
        auto const [live, replacements, confirmed] = f.table.size();
        EXPECT_EQ(live, confirmed);
        EXPECT_GT(replacements, 0);
        EXPECT_TRUE(f.table.is_full(0));
        EXPECT_FALSE(f.table.is_full(int(buckets.size())));
    }
}

TEST(routing_table, a_full_last_bucket_that_cannot_split_replaces_or_keeps_in_reserve)
{
    // Own id 00...: eight nodes and the newcomer all start with bit 1, so bit 0 cannot split them.
    node_id const newcomer = rt_id(0x80, 0x20);
    node_id const first = rt_id(0x80, 1);
    node_id const third = rt_id(0x80, 3);
    struct row
    {
        char const* name;
        bool third_failed_once;
        int newcomer_rtt;
        where newcomer_ends;
        node_id evicted; // all zero: none
        std::string log;
    };
    row const rows[] = {
        {"no better", false, 100, where::replacement, node_id(), ""},
        // Same prefix group (the bits after the bucket's prefix), lower round trip: the first of
        // the equally worst nodes goes.
        {"faster", false, 50, where::live, first,
         "replacing node with better one: " + hex_of(newcomer)
             + " 127.0.20.1 [verified 50ms 4] vs. [verified 100ms 4]"},
        // A node that failed goes first, whatever the newcomer's round trip.
        {"failing", true, 300, where::live, third, ""},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        table_fixture f;
        f.settings.set_bool(settings_pack::dht_extended_routing_table, false);
        for (std::uint32_t i = 1; i <= 8; ++i)
            ASSERT_TRUE(f.table.node_seen(rt_id(0x80, std::uint8_t(i)), rt_ep(int(i)), 100));
        if (r.third_failed_once) f.table.node_failed(third, rt_ep(3));
        f.observer.take_lines();

        EXPECT_TRUE(f.table.node_seen(newcomer, rt_ep(20), r.newcomer_rtt));
        EXPECT_EQ(f.table.buckets().size(), 1u);
        EXPECT_EQ(f.find(newcomer), r.newcomer_ends);
        if (!r.evicted.is_all_zeros())
        {
            EXPECT_EQ(f.find(r.evicted), where::absent);
        }
        std::vector<std::string> const lines = f.observer.take_lines();
        EXPECT_EQ(lines, r.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.log});
        auto const [live, replacements, confirmed] = f.table.size();
        EXPECT_EQ(live, 8);
    }
}

TEST(routing_table, an_emptied_last_bucket_takes_its_replacements_addresses_along)
{
    // Bucket 0 holds 128 nodes that all share the prefix 01; a node heard of with prefix 001
    // waits among the replacements. The newcomer with prefix 1 splits twice: the deepest bucket
    // ends with no live node and is dropped with that replacement.
    table_fixture f;
    for (std::uint32_t i = 0; i < 128; ++i)
        ASSERT_TRUE(f.table.node_seen(rt_id(0x40, std::uint8_t(i), i), rt_ep(int(i) + 1), 100));
    node_id const waiting = rt_id(0x20, 0, 999);
    udp::endpoint const waiting_ep = rt_ep(500);
    f.table.heard_about(waiting, waiting_ep);
    ASSERT_EQ(f.find(waiting), where::replacement);

    EXPECT_TRUE(f.table.node_seen(rt_id(0x80), rt_ep(600), 100));
    EXPECT_EQ(f.find(waiting), where::absent);
    f.observer.take_lines();

    // Its address is free again: the node is not refused as a duplicate.
    f.table.heard_about(waiting, waiting_ep);
    for (std::string const& line : f.observer.take_lines())
        EXPECT_EQ(line.find("duplicate IP"), std::string::npos) << line;
    EXPECT_EQ(f.find(waiting), where::replacement);
}

TEST(routing_table, failures_remove_at_once_with_replacements_else_at_the_limit)
{
    table_fixture f;
    f.settings.set_bool(settings_pack::dht_extended_routing_table, false);
    node_id const victim = rt_id(0x80, 1);
    ASSERT_TRUE(f.table.node_seen(victim, rt_ep(1), 100));
    f.clock.now += std::chrono::seconds(7);

    // The wrong endpoint changes nothing.
    f.table.node_failed(victim, rt_ep(2));
    EXPECT_TRUE(f.observer.take_lines().empty());

    for (int fail = 1; fail < 20; ++fail)
    {
        f.table.node_failed(victim, rt_ep(1));
        ASSERT_EQ(f.find(victim), where::live) << fail;
    }
    EXPECT_EQ(f.observer.lines.back(),
              "NODE FAILED id: " + hex_of(victim) + " ip: 127.0.1.1:6881 fails: 19 pinged: 1 up-time: 7");
    f.table.node_failed(victim, rt_ep(1));
    EXPECT_EQ(f.find(victim), where::absent);

    // With a replacement waiting, one failure is enough, and an answered replacement moves up.
    for (std::uint8_t i = 1; i <= 8; ++i) ASSERT_TRUE(f.table.node_seen(rt_id(0x80, i), rt_ep(10 + i), 100));
    node_id const spare = rt_id(0x80, 0x40);
    ASSERT_TRUE(f.table.node_seen(spare, rt_ep(30), 100));
    ASSERT_EQ(f.find(spare), where::replacement);
    f.table.node_failed(rt_id(0x80, 3), rt_ep(13));
    EXPECT_EQ(f.find(rt_id(0x80, 3)), where::absent);
    EXPECT_EQ(f.find(spare), where::live);
    // A failing replacement only counts the failure.
    node_id const heard = rt_id(0x80, 0x41);
    f.table.heard_about(heard, rt_ep(31));
    f.observer.take_lines();
    f.table.node_failed(heard, rt_ep(31));
    EXPECT_EQ(f.find(heard), where::replacement);
    EXPECT_EQ(f.observer.take_lines(),
              std::vector<std::string>{"NODE FAILED id: " + hex_of(heard)
                                       + " ip: 127.0.31.1:6881 fails: 0 pinged: 0 up-time: 0"});
}

TEST(routing_table, find_node_returns_the_nearest_confirmed_nodes)
{
    table_fixture f;
    std::vector<node_id> ids;
    for (std::uint32_t i = 1; i <= 20; ++i)
    {
        ids.push_back(rt_id(std::uint8_t(0x80 + i * 5), std::uint8_t(i * 37), i));
        ASSERT_TRUE(f.table.node_seen(ids.back(), rt_ep(int(i)), 100));
    }
    ASSERT_EQ(f.table.buckets().size(), 1u);
    node_id const target = rt_id(0x80 + 21, 0x11, 5);
    auto nearest = ids;
    std::sort(nearest.begin(), nearest.end(),
              [&](node_id const& a, node_id const& b) { return compare_ref(a, b, target); });

    // The nearest one fails once: only include_failed still returns it.
    f.table.node_failed(nearest[0], rt_ep(int(std::find(ids.begin(), ids.end(), nearest[0]) - ids.begin()) + 1));

    struct row
    {
        int options;
        int count;
        std::size_t first; // index into nearest of the first expected id
        std::size_t size;
    };
    for (row const r : {row{0, 0, 1, 8}, row{routing_table::include_failed, 0, 0, 8}, row{0, 3, 1, 3},
                        row{routing_table::include_failed, 50, 0, 20}})
    {
        std::vector<node_entry> out;
        f.table.find_node(target, out, r.options, r.count);
        std::vector<node_id> got;
        for (node_entry const& n : out) got.push_back(n.id);
        std::sort(got.begin(), got.end());
        std::vector<node_id> want(nearest.begin() + std::ptrdiff_t(r.first),
                                  nearest.begin() + std::ptrdiff_t(r.first + r.size));
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << r.options << " " << r.count;
    }
}

TEST(routing_table, next_refresh_order)
{
    table_fixture f;
    EXPECT_FALSE(f.table.next_refresh());
    node_id const a = rt_id(0x80, 1);
    node_id const b = rt_id(0x80, 2);
    ASSERT_TRUE(f.table.node_seen(a, rt_ep(1), 100));
    f.clock.now += std::chrono::seconds(10);
    ASSERT_TRUE(f.table.node_seen(b, rt_ep(2), 100));

    // A heard-of node that was never queried comes first, once.
    node_id const heard = rt_id(0x80, 3);
    f.table.heard_about(heard, rt_ep(3));
    EXPECT_EQ(f.table.next_refresh()->id, heard);
    // Then the live node queried longest ago, which counts as queried now.
    f.clock.now += std::chrono::seconds(1);
    EXPECT_EQ(f.table.next_refresh()->id, a);
    f.clock.now += std::chrono::seconds(1);
    EXPECT_EQ(f.table.next_refresh()->id, b);
    f.clock.now += std::chrono::seconds(1);
    EXPECT_EQ(f.table.next_refresh()->id, a);
}

// Anyone may pick ids that share a long prefix with ours: with more full buckets than 64 bits can
// shift through, the estimate of the nodes in the world stops at the largest value.
TEST(routing_table, the_global_estimate_of_a_very_deep_table_stops_at_the_top)
{
    table_fixture f;
    int n = 0;
    // Bucket by bucket, from the farthest: ids whose first set bit is `bit`, the own id being 0.
    for (int bit = 0; bit < 80; ++bit)
    {
        for (std::uint32_t i = 1; i <= 200 && f.table.depth() < bit + 1; ++i)
        {
            node_id id;
            id[std::size_t(bit / 8)] = std::uint8_t(0x80 >> (bit % 8));
            id[19] = std::uint8_t(i);
            id[18] = std::uint8_t(i >> 8);
            f.table.node_seen(id, rt_ep(++n), 100);
        }
    }
    ASSERT_GE(f.table.depth(), 64);
    EXPECT_EQ(f.table.num_global_nodes(), std::numeric_limits<std::int64_t>::max());
}

TEST(routing_table, depth_global_estimate_and_status)
{
    table_fixture f;
    EXPECT_EQ(f.table.depth(), -1);
    EXPECT_EQ(f.table.num_global_nodes(), 1);
    for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(f.table.node_seen(rt_id(0x80, i), rt_ep(i), 100));
    EXPECT_EQ(f.table.num_global_nodes(), 4);
    EXPECT_EQ(f.table.depth(), 0);

    table_fixture big;
    fill_randomly(big, 3000, 11);
    int const depth = big.table.depth();
    auto const& buckets = big.table.buckets();
    ASSERT_GE(depth, 4);
    for (int i = 0; i <= depth; ++i) EXPECT_GE(buckets[std::size_t(i)].live_nodes.size(), 4u) << i;
    EXPECT_GT(big.table.num_global_nodes(), 1000);

    std::vector<dht_bucket_status> records;
    big.table.status(records);
    EXPECT_EQ(records.size(), buckets.size());
    EXPECT_EQ(records[0].num_nodes, 128);
    // A smaller table leaves the larger one's records.
    f.table.status(records);
    EXPECT_EQ(records.size(), buckets.size());

    // The session's status adds up over tables.
    session_status s;
    big.table.status(s);
    f.table.status(s);
    auto const [live, replacements, confirmed] = big.table.size();
    EXPECT_EQ(s.dht_nodes, live + 3);
    EXPECT_EQ(s.dht_node_cache, replacements);
    EXPECT_EQ(s.dht_global_nodes, big.table.num_global_nodes() + 4);
    EXPECT_EQ(s.dht_routing_table.size(), buckets.size() + 1);

    int visited_live = 0;
    int visited_replacements = 0;
    big.table.for_each_node([&](node_entry const&) { ++visited_live; },
                            [&](node_entry const&) { ++visited_replacements; });
    EXPECT_EQ(visited_live, live);
    EXPECT_EQ(visited_replacements, replacements);
    EXPECT_EQ(confirmed, live);
}

TEST(routing_table, update_node_id_refiles_every_node)
{
    table_fixture f;
    fill_randomly(f, 400, 3);
    auto const [live_before, replacements_before, confirmed_before] = f.table.size();
    node_id new_id = f.table.id();
    new_id[0] ^= 0xff;
    f.table.update_node_id(new_id);
    EXPECT_EQ(f.table.id(), new_id);
    auto const& buckets = f.table.buckets();
    int total = 0;
    for (std::size_t i = 0; i < buckets.size(); ++i)
    {
        for (node_entry const& n : buckets[i].live_nodes)
        {
            EXPECT_NE(n.id, new_id);
            EXPECT_EQ(std::size_t(std::min<int>(159 - distance_exp(new_id, n.id), int(buckets.size()) - 1)), i);
            ++total;
        }
        total += int(buckets[i].replacements.size());
    }
    EXPECT_GT(total, 0);
    EXPECT_LE(total, live_before + replacements_before);
    (void)confirmed_before;
}

} // namespace
} // namespace quillon::dht
