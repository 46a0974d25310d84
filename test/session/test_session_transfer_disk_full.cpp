// A download into a file system that runs out of room: the torrent goes to upload mode, stays there
// once the file system grows (it is not auto-managed), and when the host ends upload mode it
// reconnects to its peer and completes with every piece right. The file system is a small tmpfs
// mounted in a mount namespace of the test's own thread, grown by a remount.
//
// And the race such a disk opens: a piece's check may read blocks whose writes failed, or are
// failing, and never reached the file (reading past its end, or a hole), and its verdict may come
// back before those writes' completions. A faulty disk holds both completions and lets them go in
// either order.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "quillon/add_torrent_params.hpp"
#include "quillon/aux/session_impl.hpp"
#include "quillon/create_torrent.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/error_code.hpp"
#include "quillon/impl/session_handle.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/progress_alerts.hpp"
#include "quillon/session.hpp"
#include "quillon/session_params.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/stats_alerts.hpp"
#include "quillon/storage_alerts.hpp"
#include "quillon/torrent_flags.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/torrent_status.hpp"
#include "support/alert_helpers.hpp"
#include "support/faulty_disk.hpp"
#include "support/session_transfer.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

// Twice what the file system first holds, in pieces of two blocks.
std::vector<test::creator_file> const files_twice_the_room{{"a", 3 * 1024 * 1024 + 5000}, {"b", 1024 * 1024}};
int const room_at_first = 2 * 1024 * 1024;
int const room_later = 16 * 1024 * 1024;
int const disk_full_piece_size = 32768;

// Runs body on a thread of its own in a new mount namespace (the threads it starts share it), where
// / no longer passes mounts on to the test program's namespace. Returns what stopped it from making
// the namespace, or "" once body ran.
template <typename Body>
std::string in_own_mount_namespace(Body body)
{
    std::string refused;
    std::thread runner([&] {
        if (::unshare(CLONE_NEWNS) != 0)
        {
            refused = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        {
            refused = std::string("mount --make-rprivate: ") + std::strerror(errno);
            return;
        }
        body();
    });
    runner.join();
    return refused;
}

bool mount_tmpfs(std::string const& path, int size, unsigned long flags)
{
    std::string const options = "size=" + std::to_string(size);
    return ::mount("none", path.c_str(), "tmpfs", flags, options.c_str()) == 0;
}

// The whole story on one torrent: the disk fills, grows, and the host ends upload mode.
void download_into_a_disk_that_fills(char const* name, create_flags_t flags)
{
    test::temp_folder seed_dir;
    auto const ti =
        test::make_shared_folder_torrent(seed_dir.path(), files_twice_the_room, disk_full_piece_size, flags, 7);
    test::temp_folder download_dir;

    std::string const refused = in_own_mount_namespace([&] {
        // Traces are the thread's own.
        SCOPED_TRACE(name);
        ASSERT_TRUE(mount_tmpfs(download_dir.path(), room_at_first, 0)) << std::strerror(errno);
        struct unmount_at_end
        {
            std::string path;
            ~unmount_at_end() { ::umount2(path.c_str(), MNT_DETACH); }
        } const unmount{download_dir.path()};

        session seeder{session_params(test::quiet_settings_without_logs())};
        test::transfer_log seed_log;
        ASSERT_TRUE(test::seed_torrent(seeder, seed_log, ti, seed_dir.path()));

        settings_pack settings = test::quiet_settings_without_logs();
        // Short, so that the retry would have ended upload mode were the torrent auto-managed.
        settings.set_int(settings_pack::optimistic_disk_retry, 1);
        session_params params(settings);
        params.disk_io_constructor = pread_disk_io_constructor;
        session downloader(std::move(params));
        add_torrent_params p;
        p.ti = std::make_shared<torrent_info>(*ti);
        p.save_path = download_dir.path();
        p.flags &= ~(torrent_flags::auto_managed | torrent_flags::paused);
        torrent_handle const h = downloader.add_torrent(p);

        test::transfer_log log;
        std::vector<error_code> file_errors;
        int ticks = 0;
        std::string peer_story;
        log.also = [&](std::vector<alert*> const& alerts) {
            for (auto const* a : test::alerts_of<file_error_alert>(alerts)) file_errors.push_back(a->error);
            ticks += int(test::alerts_of<stats_alert>(alerts).size());
            for (auto const* a : alerts)
                if (dynamic_cast<peer_disconnected_alert const*>(a) || dynamic_cast<peer_ban_alert const*>(a)
                    || dynamic_cast<peer_connect_alert const*>(a) || dynamic_cast<hash_failed_alert const*>(a)
                    || dynamic_cast<peer_error_alert const*>(a))
                    peer_story += a->message() + "\n";
        };
        h.connect_peer({boost::asio::ip::make_address("127.0.0.1"), seeder.listen_port()});

        // The file system fills: upload mode.
        ASSERT_TRUE(test::wait_until(downloader, log, [&] { return !file_errors.empty() || !log.errors.empty(); }));
        ASSERT_TRUE(log.errors.empty()) << log.errors.front();
        EXPECT_EQ(file_errors.front(), std::errc::no_space_on_device);
        EXPECT_TRUE(h.status({}).flags & torrent_flags::upload_mode);

        // Room again; past the retry delay the torrent, not auto-managed, stays in upload mode.
        ASSERT_TRUE(mount_tmpfs(download_dir.path(), room_later, MS_REMOUNT)) << std::strerror(errno);
        int const ticks_before = ticks;
        ASSERT_TRUE(test::wait_until(downloader, log, [&] { return ticks >= ticks_before + 3; }));
        torrent_status const waiting = h.status({});
        EXPECT_TRUE(waiting.flags & torrent_flags::upload_mode);
        EXPECT_FALSE(waiting.is_finished);

        // The host ends it: the torrent reconnects to its peer and completes.
        h.unset_flags(torrent_flags::upload_mode);
        ASSERT_TRUE(test::finish_download(downloader, log, h)) << [&] {
            torrent_status const st = h.status({});
            return "progress " + std::to_string(st.progress) + ", peers " + std::to_string(st.num_peers) + ", known "
                   + std::to_string(st.list_peers) + ", to dial " + std::to_string(st.connect_candidates)
                   + ", upload mode " + std::to_string(bool(st.flags & torrent_flags::upload_mode)) + "\n" + peer_story;
        }();
        EXPECT_EQ(log.hash_failures, 0);
        std::vector<int> passed = log.finished_pieces;
        std::sort(passed.begin(), passed.end());
        passed.erase(std::unique(passed.begin(), passed.end()), passed.end());
        EXPECT_EQ(int(passed.size()), ti->num_pieces());
        test::expect_same_files(files_twice_the_room, seed_dir, download_dir);
    });
    // Wherever run_isolated could make the test's network namespace, as root or in a user namespace
    // of its own, a mount namespace and a tmpfs are allowed too.
    EXPECT_EQ(refused, "") << "no mount namespace for the test's tmpfs";
}

TEST(session_transfer_disk_full, the_host_ends_upload_mode_once_the_disk_has_room_and_the_download_completes)
{
    // A hybrid torrent's check also takes block hashes, made from memory as the blocks arrive.
    struct
    {
        char const* name;
        create_flags_t flags;
    } const torrents[] = {{"v1", create_flags::v1_only}, {"hybrid", {}}};
    for (auto const& t : torrents)
    {
        download_into_a_disk_that_fills(t.name, t.flags);
        if (IsSkipped()) return;
    }
}

struct check_before_writes_case
{
    char const* name;
    // The check fails reading (past the file's end) rather than hashing what it read (a hole).
    bool read_error;
    // The check's completion comes before the writes'.
    bool check_first;
    bool writes_fail;
    // The check also takes the v2 block hashes, made from memory as the blocks arrived: only its
    // SHA-1 is wrong.
    bool hybrid = false;
};

// Pieces of two blocks; the piece whose check and writes are held lies inside file "a".
std::vector<test::creator_file> const files_around_held_piece{{"a", 6 * 32768 + 1000}, {"b", 3 * 32768}};
piece_index_t const held_piece{3};

// One download whose held piece's check and writes complete in the case's order.
void download_with_held_check(check_before_writes_case const& k, session& seeder, torrent_info const& ti,
                              test::temp_folder const& seed_dir)
{
    auto const faults = std::make_shared<test::disk_faults>();
    faults->held_writes = {held_piece};
    faults->held_hashes = {held_piece};
    faults->hashes = {held_piece};
    if (k.read_error)
        faults->hash_error =
            storage_error(errors::make_error_code(errors::file_too_short), file_index_t(0), operation_t::file_read);
    if (k.writes_fail)
    {
        faults->writes = {held_piece};
        faults->error = storage_error(boost::system::errc::make_error_code(boost::system::errc::no_space_on_device),
                                      file_index_t(0), operation_t::file_write);
    }
    test::temp_folder download_dir;
    session_params params(test::quiet_settings_without_logs());
    params.disk_io_constructor = test::faulty_disk_constructor(faults, pread_disk_io_constructor);
    session downloader(std::move(params));
    add_torrent_params p;
    p.ti = std::make_shared<torrent_info>(ti);
    p.save_path = download_dir.path();
    p.flags &= ~(torrent_flags::auto_managed | torrent_flags::paused);
    torrent_handle const h = downloader.add_torrent(p);
    test::transfer_log log;
    int bans = 0;
    log.also = [&](std::vector<alert*> const& alerts) { bans += int(test::alerts_of<peer_ban_alert>(alerts).size()); };
    h.connect_peer({boost::asio::ip::make_address("127.0.0.1"), seeder.listen_port()});

    // Both blocks are written (or failed) and the piece checked; all three completions wait.
    ASSERT_TRUE(test::wait_until(downloader, log, [&] {
        return downloader.sync_call_ret([&](aux::session_impl&) {
            return faults->held_completions.size() == 2 && faults->held_hash_completions.size() == 1;
        });
    }));
    // They arrive in the case's order; nothing fails from here on.
    downloader.sync_call([&](aux::session_impl&) {
        faults->writes.clear();
        faults->held_writes.clear();
        faults->hashes.clear();
        faults->held_hashes.clear();
        if (k.check_first) faults->release_held_hashes();
        faults->release_held();
        faults->release_held_hashes();
    });

    auto const stopped = [&] { return log.torrents_finished > 0 || !log.errors.empty() || bans > 0; };
    if (k.writes_fail)
    {
        ASSERT_TRUE(test::wait_until(
            downloader, log, [&] { return bool(h.status({}).flags & torrent_flags::upload_mode) || stopped(); }));
        ASSERT_TRUE(log.errors.empty()) << log.errors.front();
        ASSERT_EQ(bans, 0);
        h.unset_flags(torrent_flags::upload_mode);
    }
    ASSERT_TRUE(test::wait_until(downloader, log, stopped));
    ASSERT_TRUE(log.errors.empty()) << log.errors.front();
    EXPECT_EQ(bans, 0);
    EXPECT_EQ(log.hash_failures, 0);
    ASSERT_TRUE(test::finish_download(downloader, log, h));
    test::expect_same_files(files_around_held_piece, seed_dir, download_dir);
}

TEST(session_transfer_disk_full, a_check_of_blocks_not_written_judges_neither_the_peer_nor_the_disk)
{
    check_before_writes_case const cases[] = {
        {"a read past the end before the writes fail", true, true, true},
        {"a hole hashed before the writes fail", false, true, true},
        {"a read past the end after the writes failed", true, false, true},
        {"a hole hashed after the writes failed", false, false, true},
        {"a read past the end before the writes succeed", true, true, false},
        {"a hole hashed before the writes succeed", false, true, false},
        {"a hybrid's hole hashed before the writes fail", false, true, true, true},
        {"a hybrid's hole hashed before the writes succeed", false, true, false, true},
    };
    test::temp_folder v1_dir;
    test::temp_folder hybrid_dir;
    auto const v1 = test::make_shared_folder_torrent(v1_dir.path(), files_around_held_piece, disk_full_piece_size,
                                                     create_flags::v1_only, 11);
    auto const hybrid =
        test::make_shared_folder_torrent(hybrid_dir.path(), files_around_held_piece, disk_full_piece_size, {}, 11);
    session seeder{session_params(test::quiet_settings_without_logs())};
    test::transfer_log seed_log;
    ASSERT_TRUE(test::seed_torrent(seeder, seed_log, v1, v1_dir.path()));
    ASSERT_TRUE(test::seed_torrent(seeder, seed_log, hybrid, hybrid_dir.path()));

    for (auto const& k : cases)
    {
        SCOPED_TRACE(k.name);
        download_with_held_check(k, seeder, k.hybrid ? *hybrid : *v1, k.hybrid ? hybrid_dir : v1_dir);
    }
}

} // namespace
} // namespace quillon
