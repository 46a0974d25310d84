// The session's unchoke passes on real torrents and connections the test attaches, run by hand and
// from the tick of a loop the test owns.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/extensions.hpp"
#include "quillon/torrent_info.hpp"
#include "support/metadata_fixtures.hpp"
#include "support/session_loop.hpp"
#include "support/torrent_connection.hpp"
#include "support/torrent_params.hpp"

namespace quillon {
namespace {

using aux::counters;
using test::torrent_connection;

// A one-piece torrent, neither paused nor auto-managed, ready for peers.
std::shared_ptr<aux::torrent> downloading_torrent(aux::session_impl& ses, char name)
{
    std::string const piece(16384, '\0');
    std::string const file = test::dict({{"info", test::dict({{"name", test::str(std::string(1, name))},
                                                              {"piece length", test::num(16384)},
                                                              {"length", test::num(16384)},
                                                              {"pieces", test::str(test::openssl_sha1(piece))}})}});
    auto ti = std::make_shared<torrent_info>(std::span<char const>(file.data(), file.size()));
    add_torrent_params p = test::magnet_params(ti->info_hashes());
    p.ti = std::move(ti);
    p.flags = torrent_flags::apply_ip_filter;
    auto t = std::make_shared<aux::torrent>(ses, false, std::move(p));
    t->set_state(torrent_status::downloading);
    return t;
}

// An interested peer the choker ranks by `priority` (higher first).
std::shared_ptr<torrent_connection> interested_peer(aux::session_impl& ses, std::shared_ptr<aux::torrent> const& t,
                                                    int n, int priority)
{
    auto c = test::attach(ses, t, ("10.0.0." + std::to_string(n)).c_str());
    c->peer_interested = true;
    c->candidate_stats.priority = priority;
    return c;
}

settings_pack unchoke_settings(int slots)
{
    settings_pack p = test::quiet_settings();
    p.set_int(settings_pack::choking_algorithm, settings_pack::fixed_slots_choker);
    p.set_int(settings_pack::unchoke_slots_limit, slots);
    p.set_int(settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(alert_category::session_log)));
    // Every tick does the once-a-second work, the first one included, which sets the optimistic
    // countdown; the tests call the tick themselves.
    p.set_int(settings_pack::tick_interval, -1);
    return p;
}

std::vector<bool> choked(std::vector<std::shared_ptr<torrent_connection>> const& cs)
{
    std::vector<bool> out;
    for (auto const& c : cs) out.push_back(c->choked);
    return out;
}

TEST(session_peer_passes, the_regular_pass_unchokes_the_best_candidates_through_their_torrents)
{
    test::session_loop loop(unchoke_settings(5));
    aux::session_impl& ses = *loop.impl;
    auto const full = downloading_torrent(ses, 'A');
    auto const open = downloading_torrent(ses, 'B');
    // Its one upload slot goes to a peer outside the slots: it refuses every regular unchoke.
    full->set_max_uploads(1);
    auto const outsider = test::attach(ses, full, "10.0.0.8");
    outsider->ignores_unchoke_slots = true;
    ASSERT_TRUE(full->unchoke_peer(*outsider));

    // Ranked by the choker in this order; the choker leaves the order of the best 5 open.
    std::vector<std::shared_ptr<torrent_connection>> const cs{
        interested_peer(ses, full, 1, 6), interested_peer(ses, open, 2, 5), interested_peer(ses, open, 3, 4),
        interested_peer(ses, open, 4, 3), interested_peer(ses, open, 5, 2), interested_peer(ses, open, 6, 1)};
    // An optimistically unchoked peer that lost interest: choked, and its optimistic slot is free.
    auto const bored = test::attach(ses, open, "10.0.0.7");
    ASSERT_TRUE(open->unchoke_peer(*bored, true));
    bored->peer_info_struct()->optimistic_unchoke = true;
    ses.stats_counters().inc_stats_counter(counters::num_peers_up_unchoked_optimistic, 1);
    ASSERT_NE(ses.optimistic_unchoke_countdown(), 0);
    loop.popped<log_alert>();

    ses.recalculate_unchoke_slots();

    // 5 slots keep 1 for an optimistic unchoke: 4 regular ones, the refused candidate using none.
    EXPECT_EQ(choked(cs), (std::vector<bool>{true, false, false, false, false, true}));
    EXPECT_FALSE(outsider->choked);
    EXPECT_EQ(outsider->choke_counter_resets, 1);
    EXPECT_EQ(full->num_uploads(), 1);
    EXPECT_EQ(open->num_uploads(), 4);
    EXPECT_TRUE(bored->choked);
    EXPECT_FALSE(bored->peer_info_struct()->optimistic_unchoke);
    EXPECT_EQ(ses.stats_counters()[counters::num_peers_up_unchoked_optimistic], 0);
    EXPECT_EQ(ses.optimistic_unchoke_countdown(), 0);
    EXPECT_EQ(ses.stats_counters()[counters::num_unchoke_slots], 5);
    for (auto const& c : cs) EXPECT_EQ(c->choke_counter_resets, 1);
    EXPECT_EQ(bored->choke_counter_resets, 1);

    std::vector<std::string> lines;
    for (auto const* a : loop.popped<log_alert>()) lines.emplace_back(a->log_message());
    EXPECT_EQ(lines,
              std::vector<std::string>{"RECALCULATE UNCHOKE SLOTS: [ peers: 8 eligible-peers: 6 allowed-slots: 5 ]"});

    full->abort();
    open->abort();
}

TEST(session_peer_passes, without_a_slot_limit_the_regular_pass_leaves_every_peer_as_it_is)
{
    test::session_loop loop(unchoke_settings(-1));
    aux::session_impl& ses = *loop.impl;
    auto const t = downloading_torrent(ses, 'A');
    auto const c = interested_peer(ses, t, 1, 1);

    ses.recalculate_unchoke_slots();
    ses.recalculate_optimistic_unchoke_slots();

    EXPECT_TRUE(c->choked);
    EXPECT_EQ(c->choke_counter_resets, 0);
    EXPECT_EQ(ses.stats_counters()[counters::num_unchoke_slots], 2147483647);
    // Peers are unchoked as they ask instead.
    EXPECT_TRUE(ses.preemptive_unchoke());
    t->abort();
}

TEST(session_peer_passes, the_optimistic_pass_turns_to_the_peers_that_waited_longest)
{
    test::session_loop loop(unchoke_settings(10));
    aux::session_impl& ses = *loop.impl;
    auto const t = downloading_torrent(ses, 'A');
    std::vector<std::shared_ptr<torrent_connection>> cs;
    // Last optimistic unchokes; the peer at 2 holds an optimistic slot now.
    for (int const last : {5, 0, 3, 0, 2})
    {
        auto c = interested_peer(ses, t, int(cs.size()) + 1, 1);
        c->peer_info_struct()->last_optimistic_unchoke = std::uint16_t(last);
        cs.push_back(c);
    }
    ASSERT_TRUE(t->unchoke_peer(*cs[4], true));
    cs[4]->peer_info_struct()->optimistic_unchoke = true;
    ses.stats_counters().inc_stats_counter(counters::num_peers_up_unchoked_optimistic, 1);
    // 10 slots: 2 optimistic ones.
    ses.stats_counters().set_value(counters::num_unchoke_slots, 10);

    // A slow start (a sanitizer build, a loaded machine) may pass the session's first second.
    int const before = ses.session_time();
    ses.recalculate_optimistic_unchoke_slots();
    int const after = ses.session_time();

    // The two that never had a turn get one now, stamped with the session's time; the previous one
    // goes back to being choked.
    EXPECT_EQ(choked(cs), (std::vector<bool>{true, false, true, false, true}));
    std::vector<int> lasts;
    std::vector<bool> marked;
    for (auto const& c : cs)
    {
        lasts.push_back(c->peer_info_struct()->last_optimistic_unchoke);
        marked.push_back(c->peer_info_struct()->optimistic_unchoke);
    }
    int const now = lasts[1];
    EXPECT_TRUE(before <= now && now <= after) << before << " " << now << " " << after;
    EXPECT_EQ(lasts, (std::vector<int>{5, now, 3, now, 2}));
    EXPECT_EQ(marked, (std::vector<bool>{false, true, false, true, false}));
    EXPECT_EQ(ses.stats_counters()[counters::num_peers_up_unchoked_optimistic], 2);
    EXPECT_EQ(t->num_uploads(), 2);
    t->abort();
}

// Ranks every candidate it is asked about alike and counts the asking.
struct ranking_plugin final : plugin
{
    feature_flags_t features;
    int calls = 0;
    int live_handles = 0;

    explicit ranking_plugin(feature_flags_t f) : features(f) {}
    feature_flags_t implemented_features() override { return features; }
    std::uint64_t get_unchoke_priority(peer_connection_handle const& h) override
    {
        ++calls;
        if (!h.expired()) ++live_handles;
        return 7;
    }
};

TEST(session_peer_passes, optimistic_unchoke_plugins_rank_each_tied_candidate_once_a_pass)
{
    test::session_loop loop(unchoke_settings(10));
    aux::session_impl& ses = *loop.impl;
    auto const ranking = std::make_shared<ranking_plugin>(plugin::feature_optimistic_unchoke);
    auto const bystander = std::make_shared<ranking_plugin>(feature_flags_t{});
    ses.add_ses_extension(ranking);
    ses.add_ses_extension(bystander);
    auto const t = downloading_torrent(ses, 'A');
    std::vector<std::shared_ptr<torrent_connection>> cs;
    // Four peers that never had a turn tie on time, so the plugins order them.
    for (int i = 0; i < 4; ++i) cs.push_back(interested_peer(ses, t, i + 1, 1));
    ses.stats_counters().set_value(counters::num_unchoke_slots, 10);

    ses.recalculate_optimistic_unchoke_slots();

    EXPECT_EQ(ranking->calls, 4);
    EXPECT_EQ(ranking->live_handles, 4);
    EXPECT_EQ(bystander->calls, 0);
    EXPECT_EQ(ses.stats_counters()[counters::num_peers_up_unchoked_optimistic], 2);
    t->abort();
}

TEST(session_peer_passes, the_tick_runs_each_pass_as_its_countdown_runs_out_and_ticks_the_torrents)
{
    settings_pack p = unchoke_settings(4);
    p.set_int(settings_pack::unchoke_interval, 3);
    p.set_int(settings_pack::optimistic_unchoke_interval, 1000);
    test::session_loop loop(p);
    aux::session_impl& ses = *loop.impl;
    auto const t = downloading_torrent(ses, 'A');
    auto const c = interested_peer(ses, t, 1, 1);
    int const ticks = c->ticks;

    // The first second with a connection runs the regular pass.
    ses.on_tick(error_code());
    EXPECT_FALSE(c->choked);
    EXPECT_EQ(ses.unchoke_countdown(), 3);

    // The peer loses interest; the next pass, three seconds later, chokes it.
    c->peer_interested = false;
    ses.on_tick(error_code());
    ses.on_tick(error_code());
    EXPECT_FALSE(c->choked);
    ses.on_tick(error_code());
    EXPECT_TRUE(c->choked);

    // The torrent's second reaches its connections each time.
    EXPECT_EQ(c->ticks - ticks, 4);
    t->abort();
}

} // namespace
} // namespace quillon
