// The torrent's flags under a mask, its modes, its own rate limits and its connection limit.
#include <functional>
#include <string>
#include <vector>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/torrent.hpp"
#include "support/torrent_params.hpp"
#include "torrent/torrent_files.hpp"
#include "torrent/torrent_peers.hpp"
#include "torrent/torrent_probe.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Drives a torrent through its setters on the network thread, then checks its own state and what
// reached the objects around it: its connections, its peer list and the session's peer classes.
// The connections are test doubles whose fields a test sets beforehand and whose counters tell
// which calls the torrent made on them. Those counters add up over a test, so later checks build
// on earlier ones. The last test needs no torrent: it hands pairs of stubs straight to the
// function that ranks connections for closing.
TEST(torrent_modes, set_flags_applies_the_masked_bits)
{
    namespace tf = torrent_flags;
    // Set at the start of each row, so that the expected value also shows whether a bit outside
    // the mask survives.
    torrent_flags_t const base = tf::apply_ip_filter;
    struct row
    {
        char const* name;
        torrent_flags_t initial;
        torrent_flags_t flags;
        torrent_flags_t mask;
        torrent_flags_t expected;
    };
    // A bit in both flags and mask is switched on, a bit in the mask alone is switched off, and
    // one outside the mask keeps its value. In "several", disable_lsd is only in the mask and so
    // ends up off. In "never reported" the mask covers everything, so apply_ip_filter is cleared
    // as well, and the three flags passed in do not show up in flags().
    row const rows[] = {
        {"set one", base, tf::sequential_download, tf::sequential_download, base | tf::sequential_download},
        {"outside the mask", base, tf::sequential_download, tf::super_seeding, base},
        {"clear one", base | tf::super_seeding, {}, tf::super_seeding, base},
        {"several", base, tf::upload_mode | tf::share_mode | tf::disable_dht,
         tf::upload_mode | tf::share_mode | tf::disable_dht | tf::disable_lsd,
         base | tf::upload_mode | tf::share_mode | tf::disable_dht},
        {"apply_ip_filter off", base, {}, tf::apply_ip_filter, {}},
        {"paused", base, tf::paused, tf::paused, base | tf::paused},
        {"resumed", base | tf::paused, {}, tf::paused, base},
        {"auto-managed", base, tf::auto_managed, tf::auto_managed, base | tf::auto_managed},
        {"seed mode cannot be entered", base, tf::seed_mode, tf::seed_mode, base},
        {"i2p", base, tf::i2p, tf::i2p, base | tf::i2p},
        {"never reported", base, tf::duplicate_is_error | tf::override_trackers | tf::need_save_resume, tf::all, {}},
        {"pex", base, tf::disable_pex, tf::disable_pex | tf::disable_lsd, base | tf::disable_pex},
    };
    test::network_loop loop;
    for (row const& r : rows)
    {
        add_torrent_params p = test::one_file_params();
        p.flags = r.initial;
        auto const t = test::make_torrent(loop, p);
        loop.on_network_thread([&] { t->set_flags(r.flags, r.mask); });
        EXPECT_EQ(t->flags(), r.expected) << r.name;
    }
}

TEST(torrent_modes, resuming_through_flags_also_restores_announcing)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, test::one_file_params());
    loop.on_network_thread([&] {
        // As the auto-manager leaves a queued torrent: running, but not announcing.
        t->set_session_paused(true);
        t->set_session_paused(false);
        t->pause();
        // No flags under a mask of paused clears that bit, and this has to do the work of a
        // resume, not just drop the flag.
        t->set_flags({}, torrent_flags::paused);
        EXPECT_FALSE(t->is_paused());
        EXPECT_TRUE(t->announces_to_dht());
    });
}

TEST(torrent_modes, setters_mark_resume_data_once)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, test::one_file_params());
    loop.on_network_thread([&] {
        t->set_sequential_download(true);
        EXPECT_EQ(t->need_save_resume_data(), aux::resume_config_changed);
        t->set_upload_mode(true);
        // The reasons to save add up: the second setter adds its bit and keeps the first one's.
        EXPECT_EQ(t->need_save_resume_data(), aux::resume_config_changed | aux::resume_state_changed);
        EXPECT_TRUE(t->is_upload_only());
    });
}

// Entering upload mode, the connections to peers that want nothing from us re-evaluate their
// interest; every one withdraws its requests. Leaving it, every one re-evaluates and asks again.
TEST(torrent_modes, upload_mode_reaches_each_connection)
{
    struct row
    {
        char const* name;
        std::function<void(test::torrent_connection&)> peer;
        // Re-evaluations expected from entering upload mode alone; leaving it adds one more for
        // each row.
        int interest_on_entering;
    };
    std::vector<row> const rows = {
        {"downloading peer", [](test::torrent_connection&) {}, 0},
        {"upload-only peer", [](test::torrent_connection& c) { c.upload_only = true; }, 1},
        {"seed", [](test::torrent_connection& c) { c.seed = true; }, 1},
        {"sent HAVE_ALL", [](test::torrent_connection& c) { c.have_all = true; }, 1},
    };
    test::network_loop loop;
    auto const t = test::make_torrent(loop, test::one_file_params());
    std::vector<std::shared_ptr<test::torrent_connection>> cs;
    loop.on_network_thread([&] {
        t->set_state(torrent_status::downloading);
        for (std::size_t i = 0; i < rows.size(); ++i)
        {
            auto c = test::attach(*loop.impl, t, ("10.0.0." + std::to_string(i + 1)).c_str());
            rows[i].peer(*c);
            // Attaching and the row's own setup may already have caused an update, so counting
            // starts here.
            c->interest_updates = 0;
            cs.push_back(c);
        }
        t->set_upload_mode(true);
    });
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(cs[i]->interest_updates, rows[i].interest_on_entering);
        EXPECT_EQ(cs[i]->cancels, 1);
        EXPECT_EQ(cs[i]->block_request_sends, 0);
    }
    loop.on_network_thread([&] { t->set_upload_mode(false); });
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE(rows[i].name);
        // The counter was not reset in between: the downloading peer goes from 0 to 1, the other
        // three from 1 to 2.
        EXPECT_EQ(cs[i]->interest_updates, rows[i].interest_on_entering + 1);
        EXPECT_EQ(cs[i]->block_request_sends, 1);
    }
    loop.on_network_thread([&] { t->abort(); });
}

// A finished torrent does not dial a peer that said it only uploads, and dials it again once it
// says otherwise.
TEST(torrent_modes, an_upload_only_peer_is_no_candidate_of_a_finished_torrent)
{
    test::network_loop loop;
    add_torrent_params p = test::one_file_params();
    // Nothing wanted: finished.
    p.file_priorities = {dont_download};
    // A probe instead of a plain torrent, because the test reaches into m_peer_list.
    auto const t = test::make_probe(loop, p);
    loop.on_network_thread([&] {
        t->picker();
        ASSERT_TRUE(t->is_finished());
        aux::torrent_peer* const entry =
            t->add_peer(aux::tcp_endpoint(boost::asio::ip::make_address("10.0.0.1"), 6881), peer_info::tracker, {});
        ASSERT_NE(entry, nullptr);
        // As the list recounts once it sees the torrent finished.
        aux::peer_list_state st = t->get_peer_list_state();
        t->m_peer_list->recalculate_connect_candidates(&st);
        EXPECT_EQ(t->get_peer_list()->num_connect_candidates(), 1);
        // No recount is asked for from here on: set_upload_only has to keep the number of
        // candidates right by itself, from 1 to 0 and back to 1.
        t->set_upload_only(entry, true);
        EXPECT_TRUE(entry->upload_only);
        EXPECT_EQ(t->get_peer_list()->num_connect_candidates(), 0);
        t->set_upload_only(entry, false);
        EXPECT_EQ(t->get_peer_list()->num_connect_candidates(), 1);
    });
}

TEST(torrent_modes, rate_limits_live_in_a_class_of_the_torrent)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, test::one_file_params());
    loop.on_network_thread([&] {
        // Unlimited makes no class.
        t->set_upload_limit(0);
        // Both 0 and -1 mean unlimited, and both read back as -1.
        t->set_download_limit(-1);
        EXPECT_EQ(t->peer_class(), peer_class_t{0});
        EXPECT_EQ(t->upload_limit(), -1);
        t->set_priority(1);
        EXPECT_EQ(t->peer_class(), peer_class_t{0});

        t->set_upload_limit(1000);
        ASSERT_NE(t->peer_class(), peer_class_t{0});
        EXPECT_TRUE(t->classes().has_class(t->peer_class()));
        EXPECT_EQ(t->upload_limit(), 1000);
        // The new class limits only the direction that was set.
        EXPECT_EQ(t->download_limit(), -1);
        auto const* pc = loop.impl->peer_classes().at(t->peer_class());
        ASSERT_NE(pc, nullptr);
        EXPECT_EQ(pc->label, "T");
        t->set_download_limit(2147483647);
        // The largest int counts as unlimited too, so it reads back as -1.
        EXPECT_EQ(t->download_limit(), -1);
        t->set_download_limit(500);
        EXPECT_EQ(t->download_limit(), 500);
        t->set_priority(3);
        EXPECT_EQ(pc->priority, (std::array<int, 2>{3, 3}));

        // Leaving gives the class back.
        peer_class_t const id = t->peer_class();
        t->abort();
        EXPECT_EQ(t->peer_class(), peer_class_t{0});
        EXPECT_EQ(loop.impl->peer_classes().at(id), nullptr);
    });
}

TEST(torrent_modes, a_lower_connection_limit_closes_the_least_useful)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, test::one_file_params());
    std::vector<std::shared_ptr<test::torrent_connection>> cs;
    auto const now = clock_type::now();
    loop.on_network_thread([&] {
        t->set_state(torrent_status::downloading);
        for (int i = 0; i < 8; ++i)
        {
            auto c = test::attach(*loop.impl, t, ("10.0.0." + std::to_string(i + 1)).c_str());
            c->connected = now - 100s;
            // Peer i was last heard from i seconds ago, so peers that are otherwise alike still
            // differ in rank.
            c->received = now - std::chrono::seconds(i);
            // Every one downloads the same, except where a row says otherwise.
            c->downloaded = 1000;
            cs.push_back(c);
        }
        cs[5]->interesting = false; // not interesting: first to go
        cs[2]->downloaded = 10;     // slow: next
        cs[7]->parole = true;       // on parole: before the slow one
        cs[0]->seed = true;         // a seed we are interested in: last
        // Eight connections against a limit of five: three must go, and by rank these are 5, 7 and
        // 2. The limit takes effect at once, without waiting for a new connection.
        t->set_max_connections(5);
    });
    std::vector<int> closed;
    for (int i = 0; i < 8; ++i)
        if (!cs[std::size_t(i)]->disconnect_errors.empty())
        {
            closed.push_back(i);
            EXPECT_EQ(cs[std::size_t(i)]->disconnect_errors[0], errors::make_error_code(errors::too_many_connections));
        }
    // Collected by index, so this checks which connections were closed and not in what order.
    EXPECT_EQ(closed, (std::vector<int>{2, 5, 7}));
    EXPECT_EQ(t->max_connections(), 5);
    // An empty job returns only after the work queued before it, so the closed connections have
    // left the torrent by the time they are counted.
    loop.on_network_thread([] {});
    EXPECT_EQ(t->num_peers(), 5);
}

TEST(torrent_modes, disconnect_order_table)
{
    auto const now = clock_type::now();
    // The fields are never reset, so a new difference is set against those already there. The
    // checks climb from the weakest reason to the strongest: time since last receiving, choking,
    // download rate, parole, lack of interest, and a disconnect already under way.
    test::connection_stub a, b;
    a.connected = b.connected = now - 9s;
    a.received = b.received = now;
    // Equal connections give false, as a strict ordering used for sorting must.
    EXPECT_FALSE(aux::prefer_to_disconnect(a, b, now));
    b.received = now - 1s;
    EXPECT_TRUE(aux::prefer_to_disconnect(b, a, now));
    a.choked = false;
    EXPECT_TRUE(aux::prefer_to_disconnect(b, a, now));
    b.choked = false;
    a.choked = true;
    // Choking outweighs silence: b was heard from a second earlier than a, yet a goes.
    EXPECT_TRUE(aux::prefer_to_disconnect(a, b, now));
    // Rate is bytes over whole seconds connected plus one: 100 / 10 against 90 / 10.
    a.downloaded = 100;
    b.downloaded = 90;
    // 10 against 9 bytes a second: the slower b goes, although a is the choked one.
    EXPECT_TRUE(aux::prefer_to_disconnect(b, a, now));
    a.parole = true;
    EXPECT_TRUE(aux::prefer_to_disconnect(a, b, now));
    b.seed = true;
    EXPECT_TRUE(aux::prefer_to_disconnect(a, b, now));
    b.interesting = false;
    // Lack of interest wins even though b is a seed and a is on parole.
    EXPECT_TRUE(aux::prefer_to_disconnect(b, a, now));
    a.disconnecting = true;
    EXPECT_TRUE(aux::prefer_to_disconnect(a, b, now));
}

} // namespace
} // namespace quillon
