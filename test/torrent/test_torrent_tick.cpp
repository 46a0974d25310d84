// The torrent's second: rates and totals, paused decay, the end of upload mode, connection ticks.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/stats_alerts.hpp"
#include "support/torrent_params.hpp"
#include "torrent/torrent_files.hpp"
#include "torrent/torrent_peers.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(torrent_tick, rates_blend_a_fifth_of_each_second)
{
    test::network_loop loop;
    for (bool paused : {false, true})
    {
        add_torrent_params p = test::one_file_params();
        if (paused) p.flags |= torrent_flags::paused;
        auto const t = test::make_torrent(loop, p);
        loop.on_network_thread([&] {
            t->add_stat(aux::download_payload, 5000);
            t->second_tick(1000);
            EXPECT_EQ(t->statistics(aux::download_payload).m_rate, 1000);
            // 2000 bytes in half a second: 4000 / 5 + 1000 * 4 / 5.
            t->add_stat(aux::download_payload, 2000);
            t->second_tick(500);
            EXPECT_EQ(t->statistics(aux::download_payload).m_rate, 800 + 800);
            t->second_tick(1000);
            EXPECT_EQ(t->statistics(aux::download_payload).m_rate, 1280);
        });
        // Totals grow only while running.
        EXPECT_EQ(t->total_downloaded(), paused ? 0 : 7000) << paused;
        // The tick armed the inactivity timer; this torrent is no session's, so abort it here.
        loop.on_network_thread([&] { t->abort(); });
    }
}

TEST(torrent_tick, upload_mode_ends_after_the_retry_delay_when_auto_managed)
{
    test::network_loop loop;
    settings_pack pack;
    pack.set_int(settings_pack::optimistic_disk_retry, 0);
    loop.on_network_thread([&] { loop.impl->apply_settings_pack(pack); });
    for (bool auto_managed : {false, true})
    {
        add_torrent_params p = test::one_file_params();
        p.flags |= torrent_flags::upload_mode;
        if (auto_managed) p.flags |= torrent_flags::auto_managed;
        auto const t = test::make_torrent(loop, p);
        loop.on_network_thread([&] { t->second_tick(1000); });
        EXPECT_EQ(t->is_upload_mode(), !auto_managed);
        loop.on_network_thread([&] { t->abort(); });
    }
}

TEST(torrent_tick, ticks_connections_and_posts_statistics)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, test::one_file_params());
    std::shared_ptr<test::torrent_connection> c;
    loop.on_network_thread([&] {
        t->set_state(torrent_status::downloading);
        c = test::attach(*loop.impl, t);
        loop.popped<stats_alert>();
        t->add_stat(aux::upload_payload, 300);
        t->second_tick(1000);
    });
    EXPECT_EQ(c->ticks, 1);
    auto const stats = loop.popped<stats_alert>();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0]->transferred[aux::upload_payload], 300);
    EXPECT_EQ(t->total_uploaded(), 300);
    // The tick armed the inactivity timer, which holds the torrent: aborting cancels it, so the
    // torrent does not outlive the session whose peer allocator it frees into.
    loop.on_network_thread([&] { t->abort(); });
}

// Totals from resume data may start anywhere in 64 bits: a second's bytes stop them at the top, and
// the seed rank's upload ratio does not wrap either (times 100, the largest total passed 64 bits).
TEST(torrent_tick, totals_from_resume_data_stop_at_the_top)
{
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    test::network_loop loop;
    add_torrent_params p = test::one_file_params();
    p.total_uploaded = top - 100;
    p.total_downloaded = top;
    auto const t = test::make_torrent(loop, p);
    loop.on_network_thread([&] {
        t->set_state(torrent_status::downloading);
        t->add_stat(aux::upload_payload, 300);
        t->add_stat(aux::download_payload, 300);
        t->second_tick(1000);
    });
    EXPECT_EQ(t->total_uploaded(), top);
    EXPECT_EQ(t->total_downloaded(), top);
    loop.on_network_thread([&] { t->abort(); });

    // A seed that ran 1000 s, 100 of them finished: it wants to seed on (bit 30 of its rank) while
    // it uploaded less than share_ratio_limit percent of its size.
    for (std::int64_t const uploaded : {std::int64_t{0}, top})
    {
        add_torrent_params seed = test::one_file_params();
        seed.flags |= torrent_flags::seed_mode;
        seed.active_time = 1000;
        seed.finished_time = 100;
        seed.total_uploaded = uploaded;
        auto const s = test::make_torrent(loop, seed);
        std::uint32_t rank = 0;
        loop.on_network_thread([&] {
            rank = s->seed_rank(loop.impl->settings());
            s->abort();
        });
        EXPECT_EQ((rank & 0x40000000) != 0, uploaded == 0) << uploaded << ": " << rank;
    }
}

// The swarm was last seen complete when we or any connected peer last saw every piece.
TEST(torrent_tick, the_swarm_was_last_seen_complete_by_whoever_saw_it_last)
{
    struct row
    {
        char const* name;
        std::int64_t ours;
        std::vector<std::int64_t> peers;
        std::int64_t swarm;
    };
    row const rows[] = {
        {"no peer", 1000, {}, 1000},
        {"a peer saw it later", 1000, {900, 5000, 3000}, 5000},
        {"we saw it last", 9000, {5000}, 9000},
    };
    test::network_loop loop;
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        auto const t = test::make_torrent(loop, test::one_file_params());
        std::vector<std::shared_ptr<test::torrent_connection>> cs;
        torrent_status st;
        loop.on_network_thread([&] {
            t->set_state(torrent_status::downloading);
            t->set_last_seen_complete(r.ours);
            for (std::size_t i = 0; i < r.peers.size(); ++i)
            {
                cs.push_back(test::attach(*loop.impl, t, ("10.0.0." + std::to_string(i + 1)).c_str()));
                cs.back()->seen_complete = r.peers[i];
            }
            t->second_tick(1000);
            t->status(&st, torrent_status::query_last_seen_complete);
            t->abort();
        });
        EXPECT_EQ(st.last_seen_complete, r.swarm);
    }
}

} // namespace
} // namespace quillon
