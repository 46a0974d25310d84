// How a torrent leaves: abort with and without storage, deleting files, flushing the cache, and
// release when the session goes.
#include <string>
#include <vector>

#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/storage_alerts.hpp"
#include "quillon/torrent_alerts.hpp"
#include "support/torrent_params.hpp"
#include "torrent/torrent_files.hpp"
#include "torrent/torrent_peers.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// Ends torrents in different ways and checks what each leaves: the alerts posted, the error its
// connections were closed with, and whether it still has storage. Calls that change a torrent run
// on the loop's network thread, and the results are read afterwards. The held disk keeps its jobs
// until complete_all, which lets a test look at a torrent between asking for a stop and its
// completion. Several tests pop the alerts of their setup first, so that later counts belong to
// the call under test.
int count_lines(std::vector<torrent_log_alert const*> const& logs, std::string const& text)
{
    return int(std::ranges::count_if(logs, [&](auto const* a) { return a->log_message() == text; }));
}

TEST(torrent_shutdown, abort_once_without_storage)
{
    test::network_loop loop;
    add_torrent_params p = test::magnet_params(info_hash_t(sha1_hash("abcdefghijklmnopqrst")));
    p.flags |= torrent_flags::paused;
    p.user_data = client_data_t(&p);
    auto const t = test::make_torrent(loop, p);
    std::shared_ptr<test::torrent_connection> c;
    loop.on_network_thread([&] {
        t->set_state(torrent_status::downloading_metadata);
        c = test::attach(*loop.impl, t);
        loop.popped<alert>();
        t->abort();
        // The second abort must add nothing, which is why the counts of removal alerts, flush
        // alerts and log lines below are all exactly 1.
        t->abort();
    });
    EXPECT_TRUE(t->is_aborted());
    // Abort clears the pause itself.
    EXPECT_FALSE(t->is_paused());
    EXPECT_EQ(c->disconnect_errors, std::vector<error_code>{errors::make_error_code(errors::torrent_aborted)});
    EXPECT_EQ(c->disconnect_errors[0].message(), "torrent aborted");
    std::vector<alert*> all;
    loop.impl->alerts().get_all(all);
    std::vector<torrent_log_alert const*> logs;
    int removed = 0, flushed = 0;
    for (alert* a : all)
    {
        if (auto const* l = dynamic_cast<torrent_log_alert const*>(a)) logs.push_back(l);
        if (auto const* r = dynamic_cast<torrent_removed_alert const*>(a))
        {
            ++removed;
            EXPECT_EQ(r->info_hashes, t->info_hashes());
        }
        if (dynamic_cast<cache_flushed_alert const*>(a) != nullptr) ++flushed;
    }
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(flushed, 1);
    EXPECT_EQ(count_lines(logs, "aborting"), 1);
    // One more pass through the network thread, so that work the abort left queued there can run
    // before the connection list is checked.
    loop.on_network_thread([] {});
    EXPECT_TRUE(t->connections().empty());
}

TEST(torrent_shutdown, with_storage_removal_follows_the_disk_stop)
{
    test::held_disk_loop h;
    auto const t = test::make_torrent(h.loop, test::one_file_params());
    h.loop.on_network_thread([&] {
        t->start();
        h.loop.popped<alert>();
        t->abort();
    });
    // The stop job is still held by the disk, so the torrent keeps its storage and its removal is
    // not announced yet. Completing the job brings exactly one removal alert.
    EXPECT_TRUE(h.loop.popped<torrent_removed_alert>().empty());
    EXPECT_TRUE(t->has_storage());
    h.loop.on_network_thread([&] { h.disk->complete_all(); });
    EXPECT_EQ(h.loop.popped<torrent_removed_alert>().size(), 1u);
    EXPECT_FALSE(t->has_storage());
}

TEST(torrent_shutdown, flushing_posts_even_with_storage_alerts_off)
{
    test::held_disk_loop h;
    auto const t = test::make_torrent(h.loop, test::one_file_params());
    // Leaves only errors enabled, so the flush alert below has to get past a mask that does not
    // ask for it.
    h.loop.impl->alerts().set_alert_mask(alert_category::error);
    h.loop.on_network_thread([&] {
        // Nothing to flush without storage.
        t->flush_cache();
        EXPECT_TRUE(h.disk->held.empty());
        t->start();
        t->flush_cache();
        h.disk->complete_all();
    });
    // Two flushes were asked for, but the one before start had no storage and posts nothing.
    EXPECT_EQ(h.loop.popped<cache_flushed_alert>().size(), 1u);
}

TEST(torrent_shutdown, deleting_files_without_storage_only_disconnects)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, test::one_file_params());
    std::shared_ptr<test::torrent_connection> c;
    // Starts as true, so the false expected below can only come from the call.
    bool deleting = true;
    loop.on_network_thread([&] {
        t->set_state(torrent_status::downloading);
        c = test::attach(*loop.impl, t);
        loop.popped<alert>();
        deleting = t->delete_files(remove_flags::delete_files);
    });
    // False says that no deletion was begun, which is why no deleted alert follows, though the
    // connection is still closed.
    EXPECT_FALSE(deleting);
    EXPECT_EQ(c->disconnect_errors, std::vector<error_code>{errors::make_error_code(errors::torrent_removed)});
    EXPECT_TRUE(loop.popped<torrent_deleted_alert>().empty());
}

TEST(torrent_shutdown, release_on_shutdown_forgets_connections_without_closing_them)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, test::one_file_params());
    std::shared_ptr<test::torrent_connection> c;
    loop.on_network_thread([&] {
        t->set_state(torrent_status::downloading);
        c = test::attach(*loop.impl, t);
        // Gives the torrent storage, so that finding none after the release means something.
        t->start();
        t->release_on_shutdown();
    });
    EXPECT_TRUE(t->connections().empty());
    // Unlike abort, which closes each connection with an error, the release only drops them from
    // the torrent's list. The peer list itself remains, with no peers in it.
    EXPECT_TRUE(c->disconnect_errors.empty());
    EXPECT_FALSE(t->has_storage());
    ASSERT_NE(t->get_peer_list(), nullptr);
    EXPECT_EQ(t->get_peer_list()->num_peers(), 0);
}

} // namespace
} // namespace quillon
