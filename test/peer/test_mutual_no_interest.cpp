// A connection where neither side wants anything of the other, near the connection limit: once both
// have been uninterested past the inactivity limit, the per-second tick logs for how long and closes
// it.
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

TEST(mutual_no_interest, both_sides_uninterested_past_the_limit_log_their_times_and_close)
{
    test::bt_fixture f;
    test::allow_peers_on_one_address(f);
    settings_pack p = test::loopback_settings();
    p.set_int(settings_pack::alert_mask,
              static_cast<int>(static_cast<std::uint32_t>(alert_category::peer_log | alert_category::connect)));
    p.set_int(settings_pack::alert_queue_size, 100000);
    p.set_int(settings_pack::inactivity_timeout, 1);
    // Any connection at all is within five of this limit.
    p.set_int(settings_pack::connections_limit, 5);
    f.apply(p);
    test::raw_peer peer;
    // A peer with nothing: we are not interested, and it never says it is.
    auto const c = test::unchoking_seed(f, peer, test::their_id, test::message("\x0f"));

    std::string logged;
    error_code closed_with;
    for (int i = 0; i < 1500 && !closed_with; ++i)
    {
        f.loop.on_network_thread([&] {
            std::vector<alert*> all;
            f.ses().alerts().get_all(all);
            for (alert const* a : all)
            {
                if (auto const* l = dynamic_cast<peer_log_alert const*>(a);
                    l != nullptr && l->event == peer_log_event::MUTUAL_NO_INTEREST)
                    logged = l->log_message();
                if (auto const* d = dynamic_cast<peer_disconnected_alert const*>(a)) closed_with = d->error;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(closed_with, errors::make_error_code(errors::timed_out_no_interest));
    int t1 = -1;
    int t2 = -1;
    ASSERT_EQ(std::sscanf(logged.c_str(), "t1: %d t2: %d", &t1, &t2), 2) << logged;
    // Both count from the connection's start, past the one-second limit.
    EXPECT_GE(t1, 1);
    EXPECT_GE(t2, 1);
    EXPECT_LT(t1, 60);
    EXPECT_LT(t2, 60);
}

} // namespace
} // namespace quillon
