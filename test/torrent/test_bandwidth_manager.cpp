// The bandwidth manager with fake sockets: immediate grants, shares by priority, time-outs, peers
// that leave, and closing.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <memory>
#include <vector>

#include "quillon/aux/bandwidth_channel.hpp"
#include "quillon/aux/bandwidth_manager.hpp"
#include "support/fake_bandwidth_socket.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::bandwidth_grant;
using test::fake_bandwidth_socket;

constexpr int download = 1;

// A channel limited to `limit` bytes a second holding `quota` bytes.
aux::bandwidth_channel channel_with(int limit, int quota)
{
    aux::bandwidth_channel c;
    c.set_limit(limit);
    c.use_quota(-quota);
    return c;
}

struct manager_fixture : ::testing::Test
{
    aux::bandwidth_manager manager{download};
    std::vector<bandwidth_grant> grants;

    std::shared_ptr<fake_bandwidth_socket> peer(char const* name)
    {
        return std::make_shared<fake_bandwidth_socket>(name, grants);
    }

    int request(std::shared_ptr<fake_bandwidth_socket> p, int blk, int priority,
                std::vector<aux::bandwidth_channel*> channels)
    {
        return manager.request_bandwidth(std::move(p), blk, priority, channels.data(), int(channels.size()));
    }

    void ticks(int n, time_duration dt = 500ms)
    {
        for (int i = 0; i < n; ++i) manager.update_quotas(dt);
    }
};

TEST_F(manager_fixture, grants_at_once_what_leaves_a_second_of_quota)
{
    struct row
    {
        int limit;
        int quota;
        int blk;
        int granted;
        std::int64_t quota_after;
    };
    row const rows[] = {
        {1000, 2000, 100, 100, 1900},
        {1000, 1100, 100, 100, 1000},
        {1000, 1050, 100, 0, 1050}, // would leave less than the limit: queued, nothing taken
        {1000, 0, 100, 0, 0},
    };
    for (row const& r : rows)
    {
        aux::bandwidth_channel c = channel_with(r.limit, r.quota);
        aux::bandwidth_manager m(download);
        std::vector<aux::bandwidth_channel*> channels{&c};
        EXPECT_EQ(m.request_bandwidth(peer("a"), r.blk, 1, channels.data(), 1), r.granted) << r.quota;
        EXPECT_EQ(c.quota_left(), r.quota_after) << r.quota;
        EXPECT_EQ(m.queue_size(), r.granted == 0 ? 1 : 0) << r.quota;
        EXPECT_EQ(m.queued_bytes(), r.granted == 0 ? r.blk : 0) << r.quota;
    }

    // In no limited class: granted in full without a queue.
    EXPECT_EQ(request(peer("free"), 16384, 1, {}), 16384);
    EXPECT_EQ(manager.queue_size(), 0);
    EXPECT_TRUE(grants.empty());
}

TEST_F(manager_fixture, channels_with_room_pay_at_once_and_the_others_make_it_wait)
{
    aux::bandwidth_channel rich = channel_with(1000, 3000);
    aux::bandwidth_channel poor = channel_with(1000, 0);
    EXPECT_EQ(request(peer("a"), 500, 1, {&rich, &poor}), 0);
    EXPECT_EQ(rich.quota_left(), 2500);

    // Only the waiting channel is refilled and charged.
    ticks(1, 1s);
    EXPECT_EQ(grants, (std::vector<bandwidth_grant>{{"a", download, 500}}));
    EXPECT_EQ(rich.quota_left(), 2500);
    EXPECT_EQ(poor.quota_left(), 500);
    EXPECT_EQ(manager.queued_bytes(), 0);
}

TEST_F(manager_fixture, quota_is_shared_by_priority_and_delivered_last_first)
{
    aux::bandwidth_channel c = channel_with(4000, 0);
    EXPECT_EQ(request(peer("low"), 1000, 1, {&c}), 0);
    EXPECT_EQ(request(peer("high"), 3000, 3, {&c}), 0);
    EXPECT_EQ(manager.queued_bytes(), 4000);

    ticks(1, 1s);
    EXPECT_EQ(grants, (std::vector<bandwidth_grant>{{"high", download, 3000}, {"low", download, 1000}}));
    EXPECT_EQ(manager.queue_size(), 0);
    EXPECT_EQ(manager.queued_bytes(), 0);
    EXPECT_EQ(c.quota_left(), 0);

    // Larger requests take several rounds at the same proportion.
    grants.clear();
    EXPECT_EQ(request(peer("low"), 2000, 1, {&c}), 0);
    EXPECT_EQ(request(peer("high"), 6000, 3, {&c}), 0);
    ticks(1, 1s);
    EXPECT_TRUE(grants.empty());
    EXPECT_EQ(manager.queued_bytes(), 4000);
    ticks(1, 1s);
    EXPECT_EQ(grants, (std::vector<bandwidth_grant>{{"high", download, 6000}, {"low", download, 2000}}));
}

TEST_F(manager_fixture, a_request_times_out_with_what_it_got_but_never_with_nothing)
{
    // Deep in debt: 20 ticks of 500 bytes do not bring the channel above 0.
    aux::bandwidth_channel broke = channel_with(1000, -100000);
    EXPECT_EQ(request(peer("starved"), 100, 1, {&broke}), 0);
    ticks(25);
    EXPECT_TRUE(grants.empty());
    EXPECT_EQ(manager.queue_size(), 1);

    // The first byte it gets after its time-out completes it.
    aux::bandwidth_channel trickle = channel_with(1000, -499);
    EXPECT_EQ(request(peer("trickle"), 100, 1, {&trickle}), 0);
    ticks(1); // +500: one byte to hand out
    EXPECT_EQ(trickle.quota_left(), 0);
    ticks(18, 0ms);
    EXPECT_TRUE(grants.empty());
    ticks(1, 0ms);
    EXPECT_EQ(grants, (std::vector<bandwidth_grant>{{"trickle", download, 1}}));
    EXPECT_EQ(manager.queue_size(), 1);
    EXPECT_EQ(manager.queued_bytes(), 100);
}

TEST_F(manager_fixture, the_time_step_is_capped_at_three_seconds)
{
    aux::bandwidth_channel c = channel_with(2000, -6000);
    EXPECT_EQ(request(peer("a"), 100, 1, {&c}), 0);
    // Ten seconds count as three: 6000 bytes pay the debt and nothing is left to hand out.
    ticks(1, 10s);
    EXPECT_EQ(c.quota_left(), 0);
    EXPECT_TRUE(grants.empty());
}

TEST_F(manager_fixture, a_leaving_peer_gets_nothing_and_returns_its_quota)
{
    aux::bandwidth_channel c = channel_with(1000, 0);
    auto leaving = peer("leaving");
    EXPECT_EQ(request(leaving, 2000, 1, {&c}), 0);
    EXPECT_EQ(request(peer("staying"), 2000, 1, {&c}), 0);
    ticks(1, 1s); // 500 each
    EXPECT_EQ(c.quota_left(), 0);
    EXPECT_EQ(manager.queued_bytes(), 3000);

    leaving->disconnecting = true;
    ticks(1, 0ms);
    // The 500 bytes it had come back to the channel and go to the other peer.
    EXPECT_EQ(grants, (std::vector<bandwidth_grant>{{"leaving", download, 0}}));
    EXPECT_EQ(manager.queue_size(), 1);
    EXPECT_EQ(manager.queued_bytes(), 1000);
    EXPECT_EQ(c.quota_left(), 0);
    ticks(1, 1s);
    EXPECT_EQ(grants.back(), (bandwidth_grant{"staying", download, 2000}));
    EXPECT_EQ(manager.queued_bytes(), 0);
}

TEST_F(manager_fixture, a_peer_may_ask_again_from_its_callback)
{
    aux::bandwidth_channel c = channel_with(1000, 0);
    auto p = peer("a");
    int asked = 0;
    p->on_assign = [&] {
        if (++asked < 3)
        {
            EXPECT_EQ(request(p, 500, 1, {&c}), 0);
        }
    };
    EXPECT_EQ(request(p, 500, 1, {&c}), 0);
    ticks(3, 1s);
    EXPECT_EQ(grants.size(), 3u);
    EXPECT_EQ(manager.queue_size(), 0);
    p->on_assign = nullptr;
}

// Classes of priority 1 and 3 share a limit of 20,000 B/s; each peer asks again as soon as it is
// served, cycling through its sizes, for two minutes of 500 ms ticks. Every round splits what the
// channel holds 1:3, so while both requests are at least their shares the split is 1:3. A request
// below its share (the last part of any request, too) is served whole and leaves the rest of that
// share in the channel; the next round splits it 1:3 again, so the low class ends up with more than
// a quarter. A connection asks for what it has to send or what its recent rate suggests: on
// loopback the high class asks for a block in two parts, the first below its share (3,490 then
// 12,907 bytes), and the split comes out near 1:2, as the loopback rate test measures.
TEST_F(manager_fixture, priorities_one_and_three_split_one_to_three_only_while_both_ask_for_their_share)
{
    struct row
    {
        char const* name;
        std::vector<int> low_asks;
        std::vector<int> high_asks;
        double min_ratio;
        double max_ratio;
    };
    row const rows[] = {
        {"both ask far more than a round gives", {1 << 20}, {1 << 20}, 2.9, 3.1},
        // A block takes the high class two rounds and a bit: the bit is a request below its share.
        {"both ask a block at a time", {16397}, {16397}, 2.55, 2.75},
        {"the high class asks a block in two parts", {16397}, {3490, 12907}, 1.9, 2.1},
        {"both ask blocks in two parts", {2242, 14155}, {3490, 12907}, 2.05, 2.25},
    };
    constexpr int limit = 20000;
    constexpr int num_ticks = 240;
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        grants.clear();
        aux::bandwidth_channel c = channel_with(limit, 0);
        aux::bandwidth_manager m(download);
        struct asking
        {
            std::shared_ptr<fake_bandwidth_socket> peer;
            std::vector<int> const* sizes;
            int priority;
            std::size_t next = 0;
        };
        std::array<asking, 2> peers{asking{peer("low"), &r.low_asks, 1}, asking{peer("high"), &r.high_asks, 3}};
        for (asking& a : peers)
        {
            auto const ask = [&m, &c, &a] {
                aux::bandwidth_channel* channels[] = {&c};
                int const size = (*a.sizes)[a.next++ % a.sizes->size()];
                EXPECT_EQ(m.request_bandwidth(a.peer, size, a.priority, channels, 1), 0);
            };
            a.peer->on_assign = ask;
            ask();
        }
        for (int i = 0; i < num_ticks; ++i) m.update_quotas(500ms);
        for (asking& a : peers) a.peer->on_assign = nullptr;

        std::map<std::string, std::int64_t> total;
        for (bandwidth_grant const& g : grants) total[g.peer] += g.amount;
        ASSERT_GT(total["low"], 0);
        double const ratio = double(total["high"]) / double(total["low"]);
        EXPECT_GE(ratio, r.min_ratio);
        EXPECT_LE(ratio, r.max_ratio);
        // Whatever the split, the limit is used and never exceeded.
        std::int64_t const allowed = std::int64_t(limit) * num_ticks / 2;
        EXPECT_LE(total["low"] + total["high"], allowed);
        EXPECT_GE(total["low"] + total["high"], allowed * 95 / 100);
    }
}

TEST_F(manager_fixture, close_hands_over_what_was_assigned_and_refuses_more)
{
    aux::bandwidth_channel c = channel_with(1000, 0);
    EXPECT_EQ(request(peer("first"), 2000, 1, {&c}), 0);
    EXPECT_EQ(request(peer("second"), 2000, 1, {&c}), 0);
    ticks(1, 1s);
    manager.close();
    EXPECT_EQ(grants, (std::vector<bandwidth_grant>{{"second", download, 500}, {"first", download, 500}}));
    EXPECT_EQ(manager.queue_size(), 0);
    EXPECT_EQ(manager.queued_bytes(), 0);

    // After closing the peer is let go and nothing is granted or queued.
    auto late = peer("late");
    EXPECT_EQ(request(late, 100, 1, {}), 0);
    EXPECT_EQ(late.use_count(), 1);
    EXPECT_EQ(manager.queue_size(), 0);
    ticks(1, 1s);
    EXPECT_EQ(grants.size(), 2u);
}

} // namespace
} // namespace quillon
