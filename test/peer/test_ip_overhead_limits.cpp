// A connection's IP overhead counts against its rate limits: once a second the headers of the
// second are charged to the peer classes, and a limit the headers alone exceed is reported.
#include <algorithm>
#include <vector>

#include "peer/bt_fixture.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/peer_class.hpp"
#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/session_error_alerts.hpp"
#include "support/raw_peer.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

struct quota
{
    std::int64_t up = 0;
    std::int64_t down = 0;
};

TEST(ip_overhead_limits, a_second_tick_charges_the_seconds_ip_overhead_to_the_limits)
{
    struct row
    {
        char const* name;
        int limit;
        bool charge_overhead;
        bool too_low;
    } const rows[] = {
        {"wide limits", 1000000, true, false},
        {"limits the headers alone exceed", 10, true, true},
        {"overhead left out of the limits", 10, false, false},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        test::bt_fixture f;
        settings_pack p;
        // The peer on 127.0.0.1 falls under the session's limits.
        p.set_bool(settings_pack::ignore_limits_on_local_network, false);
        p.set_bool(settings_pack::rate_limit_ip_overhead, r.charge_overhead);
        f.apply(p);
        test::raw_peer peer;
        auto const c = f.connected_to(peer);
        ASSERT_TRUE(c);
        // Limited only now: the handshakes went through unhindered.
        p.set_int(settings_pack::upload_rate_limit, r.limit);
        p.set_int(settings_pack::download_rate_limit, r.limit);
        f.apply(p);

        quota before;
        quota after;
        quota overhead;
        std::vector<performance_alert::performance_warning_t> warnings;
        f.loop.on_network_thread([&] {
            aux::peer_class const* global = f.ses().peer_classes().at(f.ses().global_peer_class());
            ASSERT_NE(global, nullptr);
            // The session's own tick cannot run in between: this is the network thread.
            std::vector<alert*> earlier;
            f.ses().alerts().get_all(earlier);
            before = {global->channel[0].quota_left(), global->channel[1].quota_left()};
            overhead = {c->statistics().channel(aux::traffic_stats::upload_ip_protocol).m_counter,
                        c->statistics().channel(aux::traffic_stats::download_ip_protocol).m_counter};
            c->second_tick(1000);
            after = {global->channel[0].quota_left(), global->channel[1].quota_left()};
            std::vector<alert*> posted;
            f.ses().alerts().get_all(posted);
            for (alert* a : posted)
                if (auto const* w = dynamic_cast<performance_alert const*>(a)) warnings.push_back(w->warning_code);
        });
        // The handshakes alone took packets both ways.
        EXPECT_GT(overhead.up, 0);
        EXPECT_GT(overhead.down, 0);
        EXPECT_EQ(before.up - after.up, r.charge_overhead ? overhead.up : 0);
        EXPECT_EQ(before.down - after.down, r.charge_overhead ? overhead.down : 0);
        auto const warned = [&](performance_alert::performance_warning_t w) {
            return std::find(warnings.begin(), warnings.end(), w) != warnings.end();
        };
        EXPECT_EQ(warned(performance_alert::upload_limit_too_low), r.too_low);
        EXPECT_EQ(warned(performance_alert::download_limit_too_low), r.too_low);
    }
}

} // namespace
} // namespace quillon
