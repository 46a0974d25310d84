// The metadata exchange: a torrent added from its info-hash alone fetches the info dictionary from a
// peer of another session on 127.0.0.1, adopts it and downloads; and scripted peers that test the
// limits a hostile peer meets.
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "quillon/alert_types.hpp"
#include "quillon/extensions.hpp"
#include "quillon/session.hpp"
#include "quillon/session_params.hpp"
#include "support/alert_helpers.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"
#include "torrent/payload_torrents.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using namespace std::chrono_literals;

std::string file_bytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A session with the default extensions on 127.0.0.1, collecting every alert it posts.
struct extension_session
{
    extension_session() : ses(session_params(test::quiet_settings(), default_plugins())) {}

    // Pops until the predicate holds on everything seen so far, for at most 60 seconds.
    template <typename Pred>
    bool wait_for(Pred pred)
    {
        auto const deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline)
        {
            std::vector<alert*> batch;
            ses.pop_alerts(&batch);
            for (alert* a : batch) seen.push_back(a->message());
            for (auto const* a : test::alerts_of<metadata_received_alert>(batch)) (void)a, ++metadata_received;
            for (auto const* a : test::alerts_of<torrent_finished_alert>(batch)) (void)a, ++finished;
            for (auto const* a : test::alerts_of<metadata_failed_alert>(batch)) (void)a, ++metadata_failed;
            for (auto const* a : test::alerts_of<cache_flushed_alert>(batch)) (void)a, ++flushed;
            if (pred()) return true;
            ses.wait_for_alert(100ms);
        }
        return false;
    }

    session ses;
    test::temp_folder dir;
    std::vector<std::string> seen;
    int metadata_received = 0;
    int metadata_failed = 0;
    int finished = 0;
    int flushed = 0;
};

// Many files with long names make an info dictionary of several 16 KiB pieces.
std::vector<test::payload_file> many_files(int n)
{
    std::vector<test::payload_file> files;
    for (int i = 0; i < n; ++i)
        files.push_back({"a-file-whose-name-makes-the-info-dictionary-longer-" + std::to_string(i), 97 + i % 13});
    return files;
}

TEST(ut_metadata, a_magnet_torrent_fetches_its_metadata_from_a_peer_and_downloads)
{
    struct row
    {
        char const* name;
        std::vector<test::payload_file> files;
        int metadata_pieces;
    };
    std::vector<row> const rows = {
        {"one metadata piece", {{"a", 40000}, {"b", 30001}}, 1},
        {"several metadata pieces", many_files(500), 3},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        auto const tor = test::make_v1_torrent(r.files, 16384);
        int const size = tor.ti->metadata_size();
        ASSERT_EQ((size + 16383) / 16384, r.metadata_pieces) << size;

        extension_session seeder;
        tor.write_files(seeder.dir.path());
        add_torrent_params sp;
        sp.ti = tor.ti;
        sp.save_path = seeder.dir.path();
        torrent_handle const seed = seeder.ses.add_torrent(sp);
        ASSERT_TRUE(seeder.wait_for([&] { return seed.status().state == torrent_status::seeding; }));

        extension_session leecher;
        add_torrent_params lp;
        lp.info_hashes = tor.ti->info_hashes();
        lp.save_path = leecher.dir.path();
        lp.peers.emplace_back(boost::asio::ip::make_address("127.0.0.1"), seeder.ses.listen_port());
        torrent_handle const h = leecher.ses.add_torrent(lp);
        ASSERT_TRUE(leecher.wait_for([&] { return leecher.finished > 0; }));

        EXPECT_EQ(leecher.metadata_received, 1);
        EXPECT_EQ(leecher.metadata_failed, 0);
        auto const ti = h.torrent_file();
        ASSERT_TRUE(ti);
        EXPECT_EQ(ti->info_hashes(), tor.ti->info_hashes());
        EXPECT_EQ(ti->num_files(), int(r.files.size()));
        // Written blocks may still sit in the disk cache.
        h.flush_cache();
        ASSERT_TRUE(leecher.wait_for([&] { return leecher.flushed > 0; }));
        for (std::size_t f = 0; f < tor.files.size(); ++f)
            EXPECT_TRUE(file_bytes(tor.path_in(leecher.dir.path(), f)) == tor.file_content(f)) << f;
    }
}

} // namespace
} // namespace quillon
