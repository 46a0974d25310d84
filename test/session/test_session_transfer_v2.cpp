// Two sessions moving v2 and hybrid torrents made with the engine's own creator: from the .torrent,
// and from a magnet link, where the downloader has only the files' roots and must ask the seeder
// for the piece layers with hash requests before any piece can pass.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "quillon/create_torrent.hpp"
#include "quillon/magnet_uri.hpp"
#include "quillon/session.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/torrent_status.hpp"
#include "support/session_transfer.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

// 64 KiB pieces of four blocks: the first file spans 9 pieces (a piece layer to fetch), the
// second fits one piece (its root is all there is), the third has a short last piece.
std::vector<test::creator_file> const v2_payload{{"a", 9 * 65536 + 1000}, {"b", 5000}, {"c", 3 * 65536 + 16384 + 7}};
int const v2_piece_size = 65536;

struct case_row
{
    char const* name;
    create_flags_t flags;
    bool magnet;
};

} // namespace

TEST(session_transfer_v2, v2_and_hybrid_torrents_complete_from_a_torrent_file_and_from_a_magnet_link)
{
    case_row const rows[] = {
        {"v2 from .torrent", create_flags::v2_only, false},
        {"v2 from magnet", create_flags::v2_only, true},
        {"hybrid from .torrent", {}, false},
        {"hybrid from magnet", {}, true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        test::temp_folder seed_dir;
        test::temp_folder download_dir;
        auto const ti = test::make_shared_folder_torrent(seed_dir.path(), v2_payload, v2_piece_size, row.flags, 7);
        ASSERT_TRUE(ti->info_hashes().has_v2());
        ASSERT_EQ(ti->info_hashes().has_v1(), !(row.flags & create_flags::v2_only));

        session seeder{session_params(test::quiet_settings_without_logs())};
        test::transfer_log seed_log;
        ASSERT_TRUE(test::seed_torrent(seeder, seed_log, ti, seed_dir.path()));

        session downloader{session_params(test::quiet_settings_without_logs())};
        add_torrent_params download_params;
        if (row.magnet)
            download_params = parse_magnet_uri(make_magnet_uri(*ti));
        else
            download_params.ti = std::make_shared<torrent_info>(*ti);
        download_params.save_path = download_dir.path();
        torrent_handle const b = downloader.add_torrent(download_params);
        test::transfer_log log;
        b.connect_peer({boost::asio::ip::make_address("127.0.0.1"), seeder.listen_port()});
        ASSERT_TRUE(test::finish_download(downloader, log, b));
        test::expect_downloaded(log, ti->num_pieces(), v2_payload, seed_dir, download_dir);
        EXPECT_EQ(b.status({}).num_pieces, ti->num_pieces());
        EXPECT_EQ(log.metadata_received, row.magnet ? 1 : 0);
    }
}

} // namespace quillon
