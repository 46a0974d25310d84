// Pausing and resuming a torrent: graceful pauses, the paused alert with and without storage, the
// session's pause, auto-management and the queue position.
#include <string>
#include <vector>

#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/extensions.hpp"
#include "quillon/torrent_alerts.hpp"
#include "support/torrent_params.hpp"
#include "torrent/torrent_files.hpp"
#include "torrent/torrent_peers.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// Pauses and resumes a torrent with one 40000-byte file and follows what happens to its
// connections, its announcing and its alerts. A torrent counts as paused through its own flag or
// through the session's pause. The paused alert marks the end of a pause, not the request: it
// waits for busy peers in a graceful pause and for the disk when there is storage. Most tests
// therefore act in one job on the network thread and pop the alerts after it.
add_torrent_params downloading_params()
{
    return test::params_for(test::load_torrent(test::v1_torrent_file({{"a", 40000}})));
}

TEST(torrent_pause, graceful_pause_waits_for_outstanding_requests)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, downloading_params());
    std::shared_ptr<test::torrent_connection> busy, idle;
    loop.on_network_thread([&] {
        t->set_state(torrent_status::downloading);
        busy = test::attach(*loop.impl, t, "10.0.0.1");
        idle = test::attach(*loop.impl, t, "10.0.0.2");
        ASSERT_EQ(t->num_peers(), 2);
        // Outstanding requests are what make this peer worth waiting for; the idle one has none
        // and is dropped at once.
        busy->download_queue = 3;
        // Unchoked beforehand, so that the check below can see the pause choke it.
        busy->choked = false;
        t->pause(graceful_pause);
    });
    EXPECT_TRUE(t->is_paused());
    EXPECT_TRUE(t->is_graceful_paused());
    EXPECT_TRUE(busy->disconnect_errors.empty());
    // The busy peer may still deliver what we asked for, but its own requests are dropped and it
    // is choked.
    EXPECT_EQ(busy->request_queue_clears, 1);
    EXPECT_TRUE(busy->choked);
    EXPECT_EQ(idle->disconnect_errors, std::vector<error_code>{errors::make_error_code(errors::torrent_paused)});
    EXPECT_EQ(idle->disconnect_errors[0].message(), "torrent paused");
    EXPECT_TRUE(loop.popped<torrent_paused_alert>().empty());

    // The last blocks arrived and the connection went: the pause completes.
    loop.on_network_thread([&] { busy->disconnect(error_code(), operation_t::bittorrent, {}); });
    // Lets the work that the disconnect queued on the loop finish before the connections are
    // looked at.
    loop.on_network_thread([] {});
    EXPECT_FALSE(t->is_graceful_paused());
    EXPECT_TRUE(t->connections().empty());
    EXPECT_EQ(loop.popped<torrent_paused_alert>().size(), 1u);
}

TEST(torrent_pause, without_peers_a_graceful_pause_is_immediate)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, downloading_params());
    loop.on_network_thread([&] {
        t->pause(graceful_pause);
        // With nobody to wait for, the graceful state is over before pause() returns.
        EXPECT_FALSE(t->is_graceful_paused());
    });
    EXPECT_EQ(loop.popped<torrent_paused_alert>().size(), 1u);
    // Only this bit is compared, since other reasons to save may be set as well.
    EXPECT_EQ(t->need_save_resume_data() & aux::resume_state_changed, aux::resume_state_changed);
    EXPECT_FALSE(t->announces_to_trackers());
    EXPECT_FALSE(t->announces_to_dht());
}

TEST(torrent_pause, with_storage_the_alert_follows_the_disk_stop)
{
    test::held_disk_loop h;
    auto const t = test::make_torrent(h.loop, downloading_params());
    h.loop.on_network_thread([&] {
        t->start();
        t->pause();
    });
    // The disk double holds its jobs back, so the pause is still incomplete here; complete_all()
    // lets them finish, and only then is the alert posted.
    EXPECT_TRUE(h.loop.popped<torrent_paused_alert>().empty());
    h.loop.on_network_thread([&] { h.disk->complete_all(); });
    EXPECT_EQ(h.loop.popped<torrent_paused_alert>().size(), 1u);
}

TEST(torrent_pause, while_checking_disconnects_and_reports_without_jobs_in_flight)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, downloading_params());
    std::shared_ptr<test::torrent_connection> c;
    loop.on_network_thread([&] {
        t->set_state(torrent_status::downloading);
        c = test::attach(*loop.impl, t);
        // Switched after attaching, so that the pause finds a connection to drop while the torrent
        // is checking.
        t->set_state(torrent_status::checking_files);
        t->pause(graceful_pause);
    });
    EXPECT_EQ(c->disconnect_errors, std::vector<error_code>{errors::make_error_code(errors::torrent_paused)});
    EXPECT_EQ(loop.popped<torrent_paused_alert>().size(), 1u);
}

TEST(torrent_pause, resume_turns_announcing_back_on)
{
    test::network_loop loop;
    add_torrent_params p = downloading_params();
    p.flags |= torrent_flags::paused;
    auto const t = test::make_torrent(loop, p);
    loop.on_network_thread([&] {
        t->resume();
        EXPECT_FALSE(t->is_paused());
        EXPECT_TRUE(t->announces_to_trackers());
        EXPECT_TRUE(t->announces_to_dht());
        EXPECT_TRUE(t->announces_to_lsd());
        // Running already: nothing to do.
        t->resume();
    });
    // One alert for two calls: the second resume() found the torrent running.
    EXPECT_EQ(loop.popped<torrent_resumed_alert>().size(), 1u);
    EXPECT_EQ(t->need_save_resume_data() & aux::resume_state_changed, aux::resume_state_changed);
}

// A plugin that takes the pause or the resume over: the torrent leaves the rest to it.
struct taking_plugin final : torrent_plugin
{
    int pauses = 0;
    int resumes = 0;
    // The count is raised before it is compared, so the answer is true from the first call on,
    // which tells the torrent that the plugin has taken over.
    bool on_pause() override { return ++pauses > 0; }
    bool on_resume() override { return ++resumes > 0; }
};

TEST(torrent_pause, a_plugin_may_take_pausing_and_resuming_over)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, downloading_params());
    auto const plugin = std::make_shared<taking_plugin>();
    std::shared_ptr<test::torrent_connection> c;
    loop.on_network_thread([&] {
        t->set_state(torrent_status::downloading);
        // Added before the pause, so that pause() already has a plugin to ask.
        t->add_extension(plugin);
        c = test::attach(*loop.impl, t);
        t->pause();
        EXPECT_EQ(plugin->pauses, 1);
        // Paused as a flag, but the connection and the announcing are the plugin's business now.
        EXPECT_TRUE(t->is_paused());
        EXPECT_TRUE(t->announces_to_trackers());
        t->resume();
        EXPECT_EQ(plugin->resumes, 1);
    });
    EXPECT_TRUE(c->disconnect_errors.empty());
    EXPECT_TRUE(loop.popped<torrent_paused_alert>().empty());
    EXPECT_TRUE(loop.popped<torrent_resumed_alert>().empty());
}

TEST(torrent_pause, the_session_pause_is_separate_from_the_torrents)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, downloading_params());
    loop.on_network_thread([&] {
        t->set_session_paused(true);
        EXPECT_TRUE(t->is_paused());
        // flags() shows only the torrent's own pause, while is_paused() also counts the session's.
        EXPECT_FALSE(bool(t->flags() & torrent_flags::paused));
        t->pause();
        t->set_session_paused(false);
        // The session runs again, but the torrent's own pause, made in the meantime, still holds.
        EXPECT_TRUE(t->is_paused());
        t->resume();
        EXPECT_FALSE(t->is_paused());
    });
    // Paused by the session and then by itself, the torrent reports it once.
    EXPECT_EQ(loop.popped<torrent_paused_alert>().size(), 1u);
    EXPECT_EQ(loop.popped<torrent_resumed_alert>().size(), 0u);
}

TEST(torrent_pause, queue_moves_are_ignored_for_finished_torrents)
{
    test::network_loop loop;
    add_torrent_params p = downloading_params();
    // Seed mode makes the torrent finished from the start, without any download.
    p.flags |= torrent_flags::seed_mode;
    auto const t = test::make_torrent(loop, p);
    loop.on_network_thread([&] {
        ASSERT_TRUE(t->is_finished());
        t->queue_down();
        t->queue_up();
        t->set_queue_position(queue_position_t(3));
    });
    // A finished torrent has no place in the queue, which reads as -1; even the explicit position
    // 3 leaves it so.
    EXPECT_EQ(t->queue_position(), queue_position_t(-1));
}

} // namespace
} // namespace quillon
