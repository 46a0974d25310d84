// A download hashes every received block once for its piece check, once per hash kind the torrent
// has, on each disk back end: the downloader's `disk.num_blocks_hashed` against the blocks it got.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "quillon/aux/counters.hpp"
#include "quillon/create_torrent.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/session.hpp"
#include "quillon/session_params.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"
#include "support/session_counters.hpp"
#include "support/session_transfer.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

// 64 KiB pieces of four blocks; the first file ends on a piece boundary, the second's last piece is
// short (a hybrid torrent pads it to the piece size).
std::vector<test::creator_file> const hashed_payload{{"a", 16 * 65536}, {"b", 5 * 65536 + 16384 + 7}};
int const hashed_piece_size = 65536;

struct hashing_back_end
{
    char const* name;
    disk_io_constructor_type constructor;
};

struct hashed_torrent_kind
{
    char const* name;
    create_flags_t flags;
};

// Blocks of the v1 pieces: what the SHA-1 of every piece covers, padding included.
std::int64_t v1_piece_blocks(torrent_info const& ti)
{
    std::int64_t blocks = 0;
    for (int p = 0; p < ti.num_pieces(); ++p) blocks += (ti.piece_size(piece_index_t(p)) + 16383) / 16384;
    return blocks;
}

} // namespace

TEST(session_transfer_hashing, each_received_block_is_hashed_once_per_hash_kind_on_every_back_end)
{
    hashing_back_end const back_ends[] = {
        {"positional", pread_disk_io_constructor},
        {"mapped", mmap_disk_io_constructor},
        {"portable", posix_disk_io_constructor},
    };
    hashed_torrent_kind const kinds[] = {
        {"v1", create_flags::v1_only},
        {"v2", create_flags::v2_only},
        {"hybrid", {}},
    };
    for (auto const& kind : kinds)
    {
        test::temp_folder seed_dir;
        auto const ti =
            test::make_shared_folder_torrent(seed_dir.path(), hashed_payload, hashed_piece_size, kind.flags, 11);
        session seeder{session_params(test::quiet_settings_without_logs())};
        test::transfer_log seed_log;
        ASSERT_TRUE(test::seed_torrent(seeder, seed_log, ti, seed_dir.path()));
        for (auto const& be : back_ends)
        {
            SCOPED_TRACE(std::string(kind.name) + " torrent, " + be.name + " back end");
            test::temp_folder download_dir;
            session_params params(test::quiet_settings_without_logs());
            params.disk_io_constructor = be.constructor;
            session downloader(std::move(params));
            torrent_handle const b = test::add_download(downloader, *ti, download_dir.path());
            test::transfer_log log;
            b.connect_peer({boost::asio::ip::make_address("127.0.0.1"), seeder.listen_port()});
            ASSERT_TRUE(test::finish_download(downloader, log, b));
            test::expect_downloaded(log, ti->num_pieces(), hashed_payload, seed_dir, download_dir);

            auto const counts = test::session_counters(downloader);
            // Padding is not received: the SHA-1 covers it, the SHA-256 of v2 blocks does not.
            auto const received = counts[aux::counters::num_incoming_piece];
            EXPECT_EQ(received, 64 + 22);
            std::int64_t const expected =
                (ti->info_hashes().has_v1() ? v1_piece_blocks(*ti) : 0) + (ti->info_hashes().has_v2() ? received : 0);
            EXPECT_EQ(counts[aux::counters::num_blocks_hashed], expected);
        }
    }
}

} // namespace quillon
