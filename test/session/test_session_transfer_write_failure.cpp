// A download whose last writes fail after their piece passed its check, which a back end hashing
// what it still holds in memory allows: the piece is taken back and the torrent leaves seeding,
// counting and saving only what is on disk, and once the error clears it downloads the piece again
// and completes with every file correct.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "quillon/aux/session_impl.hpp"
#include "quillon/create_torrent.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/impl/session_handle.hpp"
#include "quillon/session.hpp"
#include "quillon/session_params.hpp"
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

// Pieces of two blocks; the lost piece is the last of file "a" and the first bytes of "b".
std::vector<test::creator_file> const files_split_by_lost_piece{{"a", 3 * 32768 + 20000}, {"b", 4 * 32768}};
int const two_block_pieces = 32768;
piece_index_t const piece_lost_on_disk{3};

struct write_back_end
{
    char const* name;
    disk_io_constructor_type make;
};

TEST(session_transfer_write_failure, a_piece_whose_writes_fail_after_it_passed_is_downloaded_again)
{
    write_back_end const back_ends[] = {
        {"positional", pread_disk_io_constructor},
        {"mapped", mmap_disk_io_constructor},
    };
    test::temp_folder seed_dir;
    auto const ti = test::make_shared_folder_torrent(seed_dir.path(), files_split_by_lost_piece, two_block_pieces,
                                                     create_flags::v1_only, 3);
    session seeder{session_params(test::quiet_settings_without_logs())};
    test::transfer_log seed_log;
    ASSERT_TRUE(test::seed_torrent(seeder, seed_log, ti, seed_dir.path()));

    for (auto const& k : back_ends)
    {
        SCOPED_TRACE(k.name);
        auto const faults = std::make_shared<test::disk_faults>();
        faults->writes = {piece_lost_on_disk};
        faults->held_writes = {piece_lost_on_disk};
        faults->error = storage_error(boost::system::errc::make_error_code(boost::system::errc::no_space_on_device),
                                      file_index_t(0), operation_t::file_write);
        test::temp_folder download_dir;
        session_params params(test::quiet_settings_without_logs());
        params.disk_io_constructor = test::faulty_disk_constructor(faults, k.make);
        session downloader(std::move(params));
        torrent_handle const h = test::add_download(downloader, *ti, download_dir.path());
        test::transfer_log log;
        std::optional<add_torrent_params> saved;
        log.also = [&](std::vector<alert*> const& alerts) {
            for (auto const* a : test::alerts_of<save_resume_data_alert>(alerts)) saved = a->params;
        };
        h.connect_peer({boost::asio::ip::make_address("127.0.0.1"), seeder.listen_port()});

        // The lost piece passes from what the back end holds of it and completes the torrent; the
        // back end is done with both its blocks, whose completions wait.
        ASSERT_TRUE(test::wait_until(downloader, log, [&] { return log.torrents_finished > 0; }));
        ASSERT_TRUE(test::wait_until(downloader, log, [&] {
            return downloader.sync_call_ret([&](aux::session_impl&) { return faults->held_completions.size(); }) == 2;
        }));
        // Its writes fail now, and nothing fails from here on.
        downloader.sync_call([&](aux::session_impl&) {
            faults->writes.clear();
            faults->held_writes.clear();
            faults->release_held();
        });

        torrent_status const taken_back = h.status(torrent_status::query_pieces);
        EXPECT_EQ(taken_back.state, torrent_status::downloading);
        EXPECT_FALSE(taken_back.is_finished);
        EXPECT_FALSE(taken_back.is_seeding);
        EXPECT_TRUE(taken_back.flags & torrent_flags::upload_mode);
        EXPECT_EQ(taken_back.num_pieces, ti->num_pieces() - 1);
        EXPECT_FALSE(taken_back.pieces[piece_lost_on_disk]);
        EXPECT_LT(taken_back.progress, 1.f);
        std::vector<std::int64_t> file_bytes;
        h.file_progress(file_bytes, piece_granularity);
        EXPECT_EQ(file_bytes, (std::vector<std::int64_t>{3 * 32768, 4 * 32768 - (32768 - 20000)}));
        // Once the other pieces are on disk too, the resume data lists every piece but the lost one.
        int const flushed = log.caches_flushed;
        h.flush_cache();
        ASSERT_TRUE(test::wait_until(downloader, log, [&] { return log.caches_flushed > flushed; }));
        h.save_resume_data();
        ASSERT_TRUE(test::wait_until(downloader, log, [&] { return saved.has_value(); }));
        ASSERT_EQ(saved->have_pieces.size(), ti->num_pieces());
        EXPECT_FALSE(saved->have_pieces[piece_lost_on_disk]);
        EXPECT_EQ(saved->have_pieces.count(), ti->num_pieces() - 1);

        // Room again: out of upload mode, it fetches the piece and completes.
        h.unset_flags(torrent_flags::upload_mode);
        ASSERT_TRUE(test::wait_until(downloader, log, [&] { return log.torrents_finished == 2; }));
        ASSERT_TRUE(test::wait_until(downloader, log, [&] { return test::state_of(h) == torrent_status::seeding; }));
        int const flushed_again = log.caches_flushed;
        h.flush_cache();
        ASSERT_TRUE(test::wait_until(downloader, log, [&] { return log.caches_flushed > flushed_again; }));
        EXPECT_TRUE(log.errors.empty());
        EXPECT_EQ(log.hash_failures, 0);
        EXPECT_EQ(std::count(log.finished_pieces.begin(), log.finished_pieces.end(), int(piece_lost_on_disk)), 2);
        test::expect_same_files(files_split_by_lost_piece, seed_dir, download_dir);
    }
}

} // namespace
} // namespace quillon
