// File priorities changed while a download runs, on each disk back end: calls that come while the
// disk still applies the one before, and files given back to a torrent that finished without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "quillon/disk_interface.hpp"
#include "quillon/session.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/torrent_status.hpp"
#include "support/session_transfer.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

using prios = std::vector<download_priority_t>;

// Nine files of odd sizes, none a multiple of the piece size, so that most pieces span two files.
std::vector<test::creator_file> const nine_files{{"f0", 70001}, {"f1", 33333}, {"f2", 90007},
                                                 {"f3", 5003},  {"f4", 61111}, {"f5", 47777},
                                                 {"f6", 80021}, {"f7", 12345}, {"f8", 99991}};
int const block_piece_size = 16384;

prios repeated(int n, int p) { return prios(std::size_t(n), download_priority_t(std::uint8_t(p))); }

prios joined(prios a, prios const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct back_end
{
    char const* name;
    disk_io_constructor_type constructor;
};

back_end const back_ends[] = {
    {"positional", pread_disk_io_constructor},
    {"mapped", mmap_disk_io_constructor},
    {"portable", posix_disk_io_constructor},
};

// A seeder slow enough that the download is under way when the test steps in.
struct slow_seeder
{
    test::temp_folder dir;
    std::shared_ptr<torrent_info> ti =
        test::make_shared_folder_torrent(dir.path(), nine_files, block_piece_size, create_flags::v1_only, 79);
    session s{session_params(settings(), {})};
    test::transfer_log log;

    static settings_pack settings()
    {
        settings_pack p = test::quiet_settings_without_logs();
        p.set_int(settings_pack::upload_rate_limit, 400 * 1024);
        // Loopback is a local network, where the limit would not apply.
        p.set_bool(settings_pack::ignore_limits_on_local_network, false);
        return p;
    }
};

// A downloader on the back end, connected to the seeder.
struct downloader
{
    downloader(back_end const& disk, slow_seeder& seeder, prios const& files = {})
    {
        settings_pack settings = test::quiet_settings_without_logs();
        // A finished torrent closes its connection to the seeder; downloading again, it dials back
        // without the usual minute's wait.
        settings.set_int(settings_pack::min_reconnect_time, 1);
        session_params params(std::move(settings), {});
        params.disk_io_constructor = disk.constructor;
        s = std::make_unique<session>(std::move(params));
        add_torrent_params p;
        p.ti = std::make_shared<torrent_info>(*seeder.ti);
        p.save_path = dir.path();
        p.file_priorities = files;
        h = s->add_torrent(p);
        h.connect_peer({boost::asio::ip::make_address("127.0.0.1"), seeder.s.listen_port()});
    }

    test::temp_folder dir;
    std::unique_ptr<session> s;
    torrent_handle h;
    test::transfer_log log;
};

// Seeding with every piece once the last priorities took effect, with the seeder's files.
void expect_complete(downloader& d, slow_seeder const& seeder)
{
    int const pieces = seeder.ti->num_pieces();
    prios const every_file = repeated(9, 4);
    ASSERT_TRUE(test::wait_until(*d.s, d.log,
                                 [&] {
                                     // Pieces had, not merely passed: their blocks are on disk.
                                     torrent_status const st = d.h.status(torrent_status::query_pieces);
                                     return st.state == torrent_status::seeding && st.pieces.count() == pieces
                                            && d.h.get_file_priorities() == every_file;
                                 }))
        << "state " << int(test::state_of(d.h)) << ", pieces "
        << d.h.status(torrent_status::query_pieces).pieces.count();
    EXPECT_TRUE(d.h.status({}).is_seeding);
    EXPECT_TRUE(d.log.errors.empty());
    // Finishing flushed the cache before: only a flush asked for now shows every block written.
    int const flushed = d.log.caches_flushed;
    d.h.flush_cache();
    ASSERT_TRUE(test::wait_until(*d.s, d.log, [&] { return d.log.caches_flushed > flushed; }));
    test::expect_same_files(nine_files, seeder.dir, d.dir);
}

// Calls that arrive while the disk applies the one before: each waits for it, and the last wins.
TEST(session_transfer_priorities, the_last_of_calls_made_while_the_disk_is_busy_wins)
{
    struct row
    {
        char const* name;
        // The first call takes effect before the others come.
        bool first_applied;
    };
    row const rows[] = {{"all at once", false}, {"three at once after the first", true}};
    for (back_end const& disk : back_ends)
        for (row const& r : rows)
        {
            SCOPED_TRACE(std::string(disk.name) + ": " + r.name);
            slow_seeder seeder;
            ASSERT_TRUE(test::seed_torrent(seeder.s, seeder.log, seeder.ti, seeder.dir.path()));
            downloader d(disk, seeder);
            int const start = seeder.ti->num_pieces() / 3;
            ASSERT_TRUE(test::wait_until(*d.s, d.log, [&] { return int(d.log.finished_pieces.size()) >= start; }));

            d.h.prioritize_files(joined(repeated(5, 0), repeated(4, 4)));
            if (r.first_applied)
            {
                ASSERT_TRUE(
                    test::wait_until(*d.s, d.log, [&] { return d.h.file_priority(file_index_t(0)) == dont_download; }));
            }
            for (prios const& files : {repeated(9, 4), joined(repeated(5, 4), repeated(4, 0)), repeated(9, 4)})
                d.h.prioritize_files(files);

            expect_complete(d, seeder);
        }
}

// A torrent that finished without some files completes once it is given them.
TEST(session_transfer_priorities, a_finished_torrent_given_every_file_completes)
{
    for (back_end const& disk : back_ends)
    {
        SCOPED_TRACE(disk.name);
        slow_seeder seeder;
        ASSERT_TRUE(test::seed_torrent(seeder.s, seeder.log, seeder.ti, seeder.dir.path()));
        downloader d(disk, seeder, joined(repeated(6, 4), repeated(3, 0)));
        ASSERT_TRUE(test::wait_until(*d.s, d.log, [&] { return d.log.torrents_finished > 0; }));
        EXPECT_EQ(test::state_of(d.h), torrent_status::finished);

        d.h.prioritize_files(repeated(9, 4));
        expect_complete(d, seeder);
    }
}

} // namespace
} // namespace quillon
