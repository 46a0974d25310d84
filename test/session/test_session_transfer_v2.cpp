// Two sessions moving v2 and hybrid torrents made with the engine's own creator: from the .torrent,
// and from a magnet link, where the downloader has only the files' roots and must ask the seeder
// for the piece layers with hash requests before any piece can pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "quillon/aux/counters.hpp"
#include "quillon/create_torrent.hpp"
#include "quillon/list_files.hpp"
#include "quillon/magnet_uri.hpp"
#include "quillon/progress_alerts.hpp"
#include "quillon/session.hpp"
#include "quillon/session_stats.hpp"
#include "quillon/stats_alerts.hpp"
#include "quillon/storage_alerts.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/torrent_status.hpp"
#include "support/alert_helpers.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;

struct v2_payload_file
{
    std::string name;
    std::size_t size;
};

// 64 KiB pieces of four blocks: the first file spans 9 pieces (a piece layer to fetch), the
// second fits one piece (its root is all there is), the third has a short last piece.
std::vector<v2_payload_file> const v2_payload{{"a", 9 * 65536 + 1000}, {"b", 5000}, {"c", 3 * 65536 + 16384 + 7}};
int const v2_piece_size = 65536;

std::string v2_file_bytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::shared_ptr<torrent_info> make_v2_payload_torrent(std::string const& dir, create_flags_t flags)
{
    std::filesystem::create_directories(dir + "/shared");
    std::mt19937 random(7);
    for (auto const& f : v2_payload)
    {
        std::string content(f.size, '\0');
        for (char& c : content) c = char(random());
        test::write_file(dir + "/shared/" + f.name, content);
    }
    create_torrent ct(list_files(dir + "/shared"), v2_piece_size, flags);
    error_code ec;
    set_piece_hashes(ct, dir, {}, ec);
    if (ec) throw system_error(ec);
    std::vector<char> const buf = ct.generate_buf();
    return std::make_shared<torrent_info>(std::span<char const>(buf));
}

struct v2_alert_log
{
    std::vector<int> finished_pieces;
    int torrents_finished = 0;
    int hash_failures = 0;
    int caches_flushed = 0;
    int metadata_received = 0;
    int dropped = 0;
    std::vector<std::string> errors;

    void pop(session& s)
    {
        std::vector<alert*> alerts;
        s.pop_alerts(&alerts);
        for (auto const* a : test::alerts_of<piece_finished_alert>(alerts))
            finished_pieces.push_back(int(a->piece_index));
        torrents_finished += int(test::alerts_of<torrent_finished_alert>(alerts).size());
        hash_failures += int(test::alerts_of<hash_failed_alert>(alerts).size());
        caches_flushed += int(test::alerts_of<cache_flushed_alert>(alerts).size());
        metadata_received += int(test::alerts_of<metadata_received_alert>(alerts).size());
        dropped += int(test::alerts_of<alerts_dropped_alert>(alerts).size());
        for (auto const* a : test::alerts_of<torrent_error_alert>(alerts)) errors.push_back(a->message());
    }
};

template <typename Done>
bool wait_for_log(session& s, v2_alert_log& log, Done done, std::chrono::seconds limit = 60s)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        s.wait_for_alert(std::min<std::chrono::steady_clock::duration>(deadline - now, 200ms));
        log.pop(s);
    }
    return true;
}

// Every alert but the logs, whose flood would overflow the queue and drop piece alerts.
session_params transfer_params()
{
    settings_pack p = test::quiet_settings();
    auto const logs = alert_category::session_log | alert_category::torrent_log | alert_category::peer_log
                      | alert_category::dht_log | alert_category::port_mapping_log | alert_category::picker_log;
    p.set_int(settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(alert_category::all & ~logs)));
    return session_params(p);
}

torrent_status::state_t state(torrent_handle const& h) { return h.status({}).state; }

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
        auto const ti = make_v2_payload_torrent(seed_dir.path(), row.flags);
        ASSERT_TRUE(ti->info_hashes().has_v2());
        ASSERT_EQ(ti->info_hashes().has_v1(), !(row.flags & create_flags::v2_only));

        session seeder(transfer_params());
        add_torrent_params seed_params;
        seed_params.ti = ti;
        seed_params.save_path = seed_dir.path();
        torrent_handle const a = seeder.add_torrent(seed_params);
        v2_alert_log seed_log;
        ASSERT_TRUE(wait_for_log(seeder, seed_log, [&] { return state(a) == torrent_status::seeding; }));

        session downloader(transfer_params());
        add_torrent_params download_params;
        if (row.magnet)
            download_params = parse_magnet_uri(make_magnet_uri(*ti));
        else
            download_params.ti = std::make_shared<torrent_info>(*ti);
        download_params.save_path = download_dir.path();
        torrent_handle const b = downloader.add_torrent(download_params);
        v2_alert_log log;
        b.connect_peer({boost::asio::ip::make_address("127.0.0.1"), seeder.listen_port()});
        ASSERT_TRUE(wait_for_log(downloader, log, [&] { return log.torrents_finished > 0 || !log.errors.empty(); }))
            << "pieces finished: " << log.finished_pieces.size();
        EXPECT_TRUE(log.errors.empty()) << log.errors.front();
        EXPECT_TRUE(wait_for_log(downloader, log, [&] { return state(b) == torrent_status::seeding; }));
        b.flush_cache();
        EXPECT_TRUE(wait_for_log(downloader, log, [&] { return log.caches_flushed > 0; }));

        std::vector<int> every(std::size_t(ti->num_pieces()));
        std::iota(every.begin(), every.end(), 0);
        std::sort(log.finished_pieces.begin(), log.finished_pieces.end());
        EXPECT_EQ(b.status({}).num_pieces, ti->num_pieces());
        EXPECT_EQ(log.dropped, 0);
        EXPECT_EQ(log.finished_pieces, every);
        EXPECT_EQ(log.hash_failures, 0);
        EXPECT_EQ(log.metadata_received, row.magnet ? 1 : 0);
        for (auto const& f : v2_payload)
            EXPECT_TRUE(v2_file_bytes(download_dir / ("shared/" + f.name))
                        == v2_file_bytes(seed_dir / ("shared/" + f.name)))
                << f.name;
    }
}

} // namespace quillon
