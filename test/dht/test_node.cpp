// A node's own initiative: its id from the external address, the nodes it pings and refreshes,
// and when it bootstraps itself again.
#include "quillon/kademlia/node.hpp"

#include "quillon/settings_pack.hpp"

#include "dht/node_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quillon::dht {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using namespace std::chrono_literals;

address const external_a = make_address("203.0.113.7");
address const external_b = make_address("198.51.100.77");

TEST(node, its_id_fits_the_known_external_address_and_follows_it)
{
    test::node_harness h;
    node_id const saved = generate_random_id();
    // Without an external address a saved id is kept; with one it must fit it.
    EXPECT_EQ(h.add_node("10.0.0.1", saved).nid(), saved);
    node& n = h.add_node("10.0.0.2", saved, external_a);
    EXPECT_TRUE(verify_id(n.nid(), external_a));
    node_id const fitting = generate_id(external_a);
    EXPECT_EQ(h.add_node("10.0.0.3", fitting, external_a).nid(), fitting);

    // The same address again: nothing changes, nothing is logged.
    node_id const before = n.nid();
    h.log.take_lines();
    n.update_node_id();
    EXPECT_EQ(n.nid(), before);
    EXPECT_TRUE(h.log.lines.empty());

    h.vote_external(*h.sockets_held[1], external_b);
    n.update_node_id();
    EXPECT_TRUE(verify_id(n.nid(), external_b));
    EXPECT_EQ(n.table().id(), n.nid());
    EXPECT_EQ(h.log.lines, std::vector<std::string>{"updating node ID (because external IP address changed)"});
}

TEST(node, added_nodes_get_a_request_for_an_id_in_the_next_bucket)
{
    test::node_harness h;
    node& n = h.add_node("10.0.0.1");
    n.add_node(udp::endpoint(make_address("fd00::5"), 1));
    EXPECT_TRUE(h.take_sent().empty());

    for (int round = 0; round < 3; ++round)
    {
        int const buckets = int(n.table().buckets().size());
        n.add_node(udp::endpoint(make_address("10.3.0.1"), 1000 + round));
        auto const sent = h.take_sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].message.find_key("q")->string(), "get_peers");
        node_id const target(sent[0].message.find_key("a")->find_key("info_hash")->string().data());
        EXPECT_GE(160 - distance_exp(target, n.nid()), buckets + 2);
        // Grow the table for the next round: nodes that share ever more bits with us.
        for (int i = 0; i < 40; ++i)
        {
            node_id id = generate_random_id();
            node_id const mask = generate_prefix_mask(round + 1);
            id = merge_under_mask(n.nid(), id, mask);
            n.table().node_seen(
                id, udp::endpoint(make_address("10.4." + std::to_string(round) + "." + std::to_string(i)), 1), 10);
        }
    }
}

TEST(node, ticks_bootstrap_again_after_ten_minutes_and_refresh_single_nodes_between)
{
    test::node_harness h;
    node& n = h.add_node("10.0.0.1");
    n.table().node_seen(generate_random_id(), udp::endpoint(make_address("10.5.0.1"), 1), 10);
    auto const bootstraps = [&] {
        auto const lines = h.log.take_lines();
        return std::count_if(lines.begin(), lines.end(),
                             [](std::string const& l) { return l.find("type: bootstrap") != std::string::npos; });
    };

    // The first tick refreshes the whole table: nothing was refreshed before.
    n.tick();
    EXPECT_GT(bootstraps(), 0);
    h.take_sent();

    h.clock.now += 30s;
    n.tick();
    EXPECT_EQ(bootstraps(), 0);

    h.clock.now += 601s;
    n.tick();
    EXPECT_GT(bootstraps(), 0);
}

} // namespace
} // namespace quillon::dht
