// A host thread asking for a torrent's open files while the network thread assigns, moves and
// releases its storage. ThreadSanitizer runs it too: a race here is a report, not a lucky pass.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillon/session.hpp"
#include "quillon/torrent_handle.hpp"
#include "support/session_fixtures.hpp"
#include "support/session_transfer.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(torrent_file_status, answers_while_torrents_come_move_and_go)
{
    test::temp_folder dir;
    auto const ti = test::make_shared_folder_torrent(dir.path(), {{"a", 40000}, {"b", 30000}}, 16384, {}, 7);
    int const num_files = ti->num_files();
    std::filesystem::create_directories(dir.path() + "/moved");
    session s(test::quiet_params());
    test::transfer_log log;

    std::mutex handle_mutex;
    torrent_handle current;
    std::atomic<bool> done{false};
    // A host thread asks on and on while the network thread assigns and releases the storage.
    std::thread reader([&] {
        for (int i = 0; i < 10'000'000 && !done; ++i)
        {
            torrent_handle h;
            {
                std::lock_guard const lock(handle_mutex);
                h = current;
            }
            // Never another torrent's files.
            for (open_file_state const& f : h.file_status())
                EXPECT_TRUE(f.file_index >= file_index_t(0) && int(f.file_index) < num_files) << int(f.file_index);
        }
    });
    for (int round = 0; round < 6; ++round)
    {
        bool const moved_away = round % 2 == 1;
        add_torrent_params p;
        p.ti = std::make_shared<torrent_info>(*ti);
        p.save_path = moved_away ? dir.path() + "/moved" : dir.path();
        torrent_handle const h = s.add_torrent(p);
        {
            std::lock_guard const lock(handle_mutex);
            current = h;
        }
        ASSERT_TRUE(test::wait_until(s, log, [&] { return test::state_of(h) == torrent_status::seeding; }));
        std::string const other = moved_away ? dir.path() : dir.path() + "/moved";
        h.move_storage(other);
        ASSERT_TRUE(
            test::wait_until(s, log, [&] { return h.status(torrent_status::query_save_path).save_path == other; }));
        s.remove_torrent(h);
        ASSERT_TRUE(test::wait_until(s, log, [&] { return !h.is_valid(); }));
    }
    done = true;
    reader.join();
    EXPECT_EQ(log.errors, std::vector<std::string>());
}

} // namespace
} // namespace quillon
