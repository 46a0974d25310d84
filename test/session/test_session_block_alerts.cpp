// Block progress as a host drawing it sees it: over a loopback download between two sessions on one
// disk back end, the seeder reports every request it accepts and every block it sends, and the
// downloader every block it asks for and every block it writes.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "quillon/disk_interface.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/progress_alerts.hpp"
#include "quillon/session.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/torrent_status.hpp"
#include "support/alert_helpers.hpp"
#include "support/session_transfer.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

// Nine pieces of two blocks and a last one of a single short block: 19 blocks.
std::vector<test::creator_file> const nineteen_blocks{{"blocks", 18 * 16384 + 5000}};
int const two_blocks = 2 * 16384;

enum block_event
{
    request_accepted,
    block_sent,
    block_asked,
    block_written,
    block_event_count
};

// How often each alert named each block, by {piece, block}.
using block_counts = std::map<std::pair<int, int>, std::array<int, block_event_count>>;

template <typename T>
void count_blocks(std::vector<alert*> const& alerts, block_event e, block_counts& counts)
{
    for (auto const* a : test::alerts_of<T>(alerts)) ++counts[{static_cast<int>(a->piece_index), a->block_index}][e];
}

void count_block_alerts(std::vector<alert*> const& alerts, block_counts& counts)
{
    for (auto const* a : test::alerts_of<incoming_request_alert>(alerts))
        ++counts[{static_cast<int>(a->request.piece), a->request.start / 16384}][request_accepted];
    count_blocks<block_uploaded_alert>(alerts, block_sent, counts);
    count_blocks<block_downloading_alert>(alerts, block_asked, counts);
    count_blocks<block_finished_alert>(alerts, block_written, counts);
}

bool every_block_written(block_counts const& counts)
{
    int written = 0;
    for (auto const& [block, c] : counts) written += c[block_written] > 0 ? 1 : 0;
    return written == 19;
}

TEST(session_block_alerts, every_block_is_reported_on_both_sides_on_every_disk_back_end)
{
    struct back_end
    {
        char const* name;
        disk_io_constructor_type make;
    };
    back_end const back_ends[] = {
        {"positional", pread_disk_io_constructor},
        {"mapped", mmap_disk_io_constructor},
        {"portable", posix_disk_io_constructor},
    };
    for (back_end const& k : back_ends)
    {
        SCOPED_TRACE(k.name);
        test::temp_folder seed_dir;
        test::temp_folder download_dir;
        auto const ti =
            test::make_shared_folder_torrent(seed_dir.path(), nineteen_blocks, two_blocks, create_flags::v1_only, 7);
        ASSERT_EQ(ti->num_pieces(), 10);

        block_counts counts;
        session_params seeder_params(test::quiet_settings_without_logs(), {});
        seeder_params.disk_io_constructor = k.make;
        session seeder(std::move(seeder_params));
        test::transfer_log seed_log;
        seed_log.also = [&](std::vector<alert*> const& alerts) { count_block_alerts(alerts, counts); };
        ASSERT_TRUE(test::seed_torrent(seeder, seed_log, ti, seed_dir.path()));

        session_params downloader_params(test::quiet_settings_without_logs(), {});
        downloader_params.disk_io_constructor = k.make;
        session downloader(std::move(downloader_params));
        torrent_handle const b = test::add_download(downloader, *ti, download_dir.path());
        test::transfer_log log;
        log.also = seed_log.also;
        ASSERT_TRUE(
            test::wait_until(downloader, log, [&] { return test::state_of(b) == torrent_status::downloading; }));
        b.connect_peer({boost::asio::ip::make_address("127.0.0.1"), seeder.listen_port()});
        ASSERT_TRUE(test::finish_download(downloader, log, b));
        test::expect_downloaded(log, ti->num_pieces(), nineteen_blocks, seed_dir, download_dir);
        // The piece may pass, and the torrent complete, before its last block's write is done.
        EXPECT_TRUE(test::wait_until(downloader, log, [&] { return every_block_written(counts); }));
        // The seeder posted its alerts before it sent the blocks.
        seed_log.pop(seeder);
        EXPECT_EQ(seed_log.dropped, 0);

        ASSERT_EQ(counts.size(), 19u);
        for (auto const& [block, c] : counts)
        {
            SCOPED_TRACE(testing::Message() << "piece " << block.first << " block " << block.second);
            EXPECT_LT(block.first, 10);
            EXPECT_LT(block.second, block.first == 9 ? 1 : 2);
            EXPECT_GE(c[request_accepted], 1);
            EXPECT_GE(c[block_sent], 1);
            EXPECT_GE(c[block_asked], 1);
            // Written once, however often it was asked for.
            EXPECT_EQ(c[block_written], 1);
        }
    }
}

} // namespace
} // namespace quillon
