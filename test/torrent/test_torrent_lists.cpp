// A torrent joining and leaving the session's torrent lists, and the lines it logs.
#include <memory>
#include <string>
#include <vector>

#include "quillon/aux/torrent.hpp"
#include "quillon/log_alerts.hpp"
#include "support/torrent_params.hpp"
#include "support/session_loop.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using aux::session_interface;

// Checks the two-way link between the session's torrent lists and the torrents in them. A list
// holds plain pointers, and a torrent keeps its index in each list, or -1 when it is not there;
// update_list has to change both together. The work runs as jobs on the network thread. Torrents
// are built directly with make_shared, so the test holds them and takes them out of the lists
// before letting go.
std::shared_ptr<aux::torrent> listed_torrent(aux::session_interface& ses)
{
    return std::make_shared<aux::torrent>(ses, false, test::magnet_params());
}

// Every torrent of every list sits where its link says.
void expect_links_agree(aux::session_interface& ses)
{
    for (int i = 0; i < session_interface::num_torrent_lists; ++i)
    {
        auto const& list = ses.torrent_list(i);
        // Positions are signed because -1 marks absence, so the index is cast to int; a failure
        // prints the list's number.
        for (std::size_t k = 0; k < list.size(); ++k) EXPECT_EQ(list[k]->list_position(i), int(k)) << i;
    }
}

TEST(torrent_lists, join_and_leave_swap_with_the_last)
{
    test::network_loop loop;
    loop.on_network_thread([&] {
        auto& ses = *loop.impl;
        std::vector<std::shared_ptr<aux::torrent>> ts;
        for (int i = 0; i < 4; ++i) ts.push_back(listed_torrent(ses));
        auto const& want_tick = ses.torrent_list(session_interface::torrent_want_tick);

        // Joining appends, so ts[i] lands at index i and the list is [0, 1, 2, 3].
        for (auto& t : ts) t->update_list(session_interface::torrent_want_tick, true);
        // Joining twice changes nothing.
        ts[2]->update_list(session_interface::torrent_want_tick, true);
        ASSERT_EQ(want_tick.size(), 4u);
        EXPECT_EQ(ts[2]->list_position(session_interface::torrent_want_tick), 2);
        EXPECT_EQ(ts[2]->list_position(session_interface::torrent_want_scrape), -1);

        // The first leaves: the last takes its slot.
        ts[0]->update_list(session_interface::torrent_want_tick, false);
        EXPECT_EQ(ts[0]->list_position(session_interface::torrent_want_tick), -1);
        // [0, 1, 2, 3] has become [3, 1, 2]: only one torrent moves, and its stored index has to
        // change from 3 to 0 with it.
        EXPECT_EQ(want_tick[0], ts[3].get());
        EXPECT_EQ(ts[3]->list_position(session_interface::torrent_want_tick), 0);
        // The last leaves itself; leaving twice changes nothing.
        ts[1]->update_list(session_interface::torrent_want_tick, false);
        ts[1]->update_list(session_interface::torrent_want_tick, false);
        // ts[1] gave up slot 1 of [3, 1, 2] to ts[2], which leaves [3, 2]; the repeated call found
        // nothing to remove.
        ASSERT_EQ(want_tick.size(), 2u);
        expect_links_agree(ses);

        for (auto& t : ts) t->update_list(session_interface::torrent_want_tick, false);
        EXPECT_TRUE(want_tick.empty());
    });
}

TEST(torrent_lists, an_aborted_torrent_only_leaves)
{
    test::network_loop loop;
    loop.on_network_thread([&] {
        auto& ses = *loop.impl;
        auto t = listed_torrent(ses);
        t->update_list(session_interface::torrent_want_scrape, true);
        t->abort();
        t->update_list(session_interface::torrent_want_peers_download, true);
        EXPECT_EQ(t->list_position(session_interface::torrent_want_peers_download), -1);
        EXPECT_TRUE(ses.torrent_list(session_interface::torrent_want_peers_download).empty());
        // Joining again means leaving.
        t->update_list(session_interface::torrent_want_scrape, true);
        // Holds whether abort() or this call took it out: a list must not keep a pointer to a
        // torrent that is going away.
        EXPECT_EQ(t->list_position(session_interface::torrent_want_scrape), -1);
        EXPECT_TRUE(ses.torrent_list(session_interface::torrent_want_scrape).empty());
    });
}

TEST(torrent_lists, leaving_a_list_the_session_emptied_is_safe)
{
    test::network_loop loop;
    loop.on_network_thread([&] {
        auto& ses = *loop.impl;
        auto t = listed_torrent(ses);
        t->update_list(session_interface::torrent_state_updates, true);
        // Clearing drops the entries but leaves the torrent's own index at 0, so the leave that
        // follows meets an index past the end of an empty list.
        ses.torrent_list(session_interface::torrent_state_updates).clear();
        t->update_list(session_interface::torrent_state_updates, false);
        EXPECT_EQ(t->list_position(session_interface::torrent_state_updates), -1);
        t->update_list(session_interface::torrent_state_updates, true);
        EXPECT_EQ(t->list_position(session_interface::torrent_state_updates), 0);
        t->update_list(session_interface::torrent_state_updates, false);
    });
}

TEST(torrent_lists, real_changes_are_logged_with_the_list_name)
{
    test::network_loop loop;
    std::vector<std::string> lines;
    loop.on_network_thread([&] {
        auto t = listed_torrent(*loop.impl);
        // Discards whatever was logged before this point, so that lines holds only what
        // update_list writes.
        loop.popped<torrent_log_alert>();
        t->update_list(session_interface::torrent_seeding_auto_managed, true);
        t->update_list(session_interface::torrent_seeding_auto_managed, true);
        t->update_list(session_interface::torrent_seeding_auto_managed, false);
        t->update_list(session_interface::torrent_checking_auto_managed, false);
        for (auto const* a : loop.popped<torrent_log_alert>()) lines.emplace_back(a->log_message());
    });
    // Four calls give two lines: the repeated join and the leave from a list never joined log
    // nothing. The number after the name is 1 for joining and 0 for leaving.
    EXPECT_EQ(lines, (std::vector<std::string>{"*** UPDATE LIST [ torrent_seeding_auto_managed : 1 ]",
                                               "*** UPDATE LIST [ torrent_seeding_auto_managed : 0 ]"}));
}

} // namespace
} // namespace quillon
