// A scripted seed on 127.0.0.1 that unchokes us and then sits on our requests: the connection's
// per-second tick logs the piece time-out and snubs it, and while its request target stands at the
// configured limit each tick warns that the limit was reached.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "peer/downloading_peers.hpp"
#include "quillon/peer_alerts.hpp"
#include "support/settings_packs.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// What the connection reported, in order, until the peer was snubbed (or for at most 15
// seconds): "limit" for each request-limit warning, "timed out: <log text>" for the piece
// time-out line, "snubbed".
std::vector<std::string> events_until_snubbed(test::bt_fixture& f)
{
    std::vector<std::string> seen;
    bool snubbed = false;
    for (int i = 0; i < 1500 && !snubbed; ++i)
    {
        f.loop.on_network_thread([&] {
            std::vector<alert*> all;
            f.ses().alerts().get_all(all);
            for (alert const* a : all)
            {
                if (auto const* w = dynamic_cast<performance_alert const*>(a);
                    w != nullptr && w->warning_code == performance_alert::outstanding_request_limit_reached)
                    seen.emplace_back("limit");
                if (auto const* l = dynamic_cast<peer_log_alert const*>(a);
                    l != nullptr && l->event == peer_log_event::PIECE_REQUEST_TIMED_OUT)
                    seen.push_back(std::string("timed out: ") + l->log_message());
                if (dynamic_cast<peer_snubbed_alert const*>(a) != nullptr)
                {
                    seen.emplace_back("snubbed");
                    snubbed = true;
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
}

struct silent_seed
{
    test::bt_fixture f;
    test::raw_peer peer;
    std::shared_ptr<aux::bt_peer_connection> c;

    explicit silent_seed(settings_pack p)
    {
        test::allow_peers_on_one_address(f);
        // A block not answered within two seconds times the peer out.
        p.set_int(settings_pack::piece_timeout, 2);
        f.apply(p);
        c = test::unchoking_seed(f, peer, test::their_id);
        test::first_request(f, c);
    }
};

struct limit_case
{
    char const* name;
    // 0: the default.
    int max_out_request_queue;
    bool warned;
};

TEST(request_timeouts, each_tick_at_the_request_limit_warns_until_the_peer_is_snubbed)
{
    limit_case const cases[] = {
        {"the target of two requests is the limit", 2, true},
        {"far below the default limit", 0, false},
    };
    for (limit_case const& k : cases)
    {
        SCOPED_TRACE(k.name);
        settings_pack p = test::quiet_settings_without_logs();
        if (k.max_out_request_queue > 0) p.set_int(settings_pack::max_out_request_queue, k.max_out_request_queue);
        silent_seed s(p);
        std::vector<std::string> const seen = events_until_snubbed(s.f);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), "snubbed");
        int const warnings = int(std::count(seen.begin(), seen.end(), "limit"));
        if (k.warned)
            EXPECT_GE(warnings, 1);
        else
            EXPECT_EQ(warnings, 0);
    }
}

TEST(request_timeouts, a_peer_sitting_on_our_requests_is_logged_as_timed_out_then_snubbed)
{
    settings_pack p = test::loopback_settings();
    // Peer events only, and room for all of them: an idle connection logs little.
    p.set_int(settings_pack::alert_mask,
              static_cast<int>(static_cast<std::uint32_t>(alert_category::peer_log | alert_category::peer)));
    p.set_int(settings_pack::alert_queue_size, 100000);
    silent_seed s(p);
    std::vector<std::string> const seen = events_until_snubbed(s.f);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back(), "snubbed");
    // "<download queue size> time: <seconds since the last block> to: <piece_timeout>".
    int queued = 0;
    int waited = 0;
    int limit = 0;
    ASSERT_EQ(std::sscanf(seen.front().c_str(), "timed out: %d time: %d to: %d", &queued, &waited, &limit), 3)
        << seen.front();
    EXPECT_GE(queued, 1);
    EXPECT_GE(waited, 2);
    EXPECT_EQ(limit, 2);
    s.f.loop.on_network_thread([&] {
        EXPECT_TRUE(s.c->is_snubbed());
        EXPECT_EQ(s.c->desired_queue_size(), 1);
    });
}

} // namespace
} // namespace quillon
