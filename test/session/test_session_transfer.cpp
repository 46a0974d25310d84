// Two sessions moving a torrent with nothing but their own work: the seeder accepts through its
// listen socket, the downloader's tick connects to the peer it was given, unchoking lets the
// blocks flow, and the downloader ends up seeding files equal to the originals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <filesystem>

#include "quillon/create_torrent.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/list_files.hpp"
#include "quillon/network_alerts.hpp"
#include "quillon/progress_alerts.hpp"
#include "quillon/session.hpp"
#include "quillon/socket_type.hpp"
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

struct payload_file
{
    std::string name;
    std::size_t size;
};

// Several files across piece boundaries; with 16 KiB pieces the last one is a single byte.
std::vector<payload_file> const payload{{"a", 100000}, {"b", 30000}, {"c", 33841}};
int const piece_size = 16384;

std::string file_bytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the payload below `dir`/shared and makes its torrent with the engine's own creator.
std::shared_ptr<torrent_info> make_payload_torrent(std::string const& dir)
{
    std::filesystem::create_directories(dir + "/shared");
    std::mt19937 random(42);
    for (auto const& f : payload)
    {
        std::string content(f.size, '\0');
        for (char& c : content) c = char(random());
        test::write_file(dir + "/shared/" + f.name, content);
    }
    create_torrent ct(list_files(dir + "/shared"), piece_size, create_flags::v1_only);
    error_code ec;
    set_piece_hashes(ct, dir, {}, ec);
    if (ec) throw system_error(ec);
    std::vector<char> const buf = ct.generate_buf();
    return std::make_shared<torrent_info>(std::span<char const>(buf));
}

// A session's alerts as the test sees them, popped while waiting.
struct alert_log
{
    std::vector<int> finished_pieces;
    int torrents_finished = 0;
    int hash_failures = 0;
    int caches_flushed = 0;
    std::vector<socket_type_t> accepted;

    void pop(session& s)
    {
        std::vector<alert*> alerts;
        s.pop_alerts(&alerts);
        for (auto const* a : test::alerts_of<piece_finished_alert>(alerts))
            finished_pieces.push_back(int(a->piece_index));
        torrents_finished += int(test::alerts_of<torrent_finished_alert>(alerts).size());
        hash_failures += int(test::alerts_of<hash_failed_alert>(alerts).size());
        caches_flushed += int(test::alerts_of<cache_flushed_alert>(alerts).size());
        for (auto const* a : test::alerts_of<incoming_connection_alert>(alerts)) accepted.push_back(a->socket_type);
    }
};

// Pops alerts until `done` holds, for at most `limit`.
template <typename Done>
bool wait_until(session& s, alert_log& log, Done done, std::chrono::seconds limit = 60s)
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

torrent_status::state_t state_of(torrent_handle const& h) { return h.status({}).state; }

struct transfer_case
{
    char const* name;
    bool utp;
    // The one stream method the seeder allows, with encryption required both ways; 0: the default
    // policies, under which a first connection speaks plainly.
    int encryption;
    // The seeder reads through mapped files: blocks it serves must not be encrypted in place.
    bool mapped_seeder = false;
};

// The downloader connects over one transport only: the seeder accepts either.
settings_pack downloader_settings(transfer_case const& k)
{
    settings_pack p = test::quiet_settings();
    p.set_bool(k.utp ? settings_pack::enable_outgoing_tcp : settings_pack::enable_outgoing_utp, false);
    if (k.encryption != 0) p.set_int(settings_pack::out_enc_policy, settings_pack::pe_forced);
    return p;
}

settings_pack seeder_settings(transfer_case const& k)
{
    settings_pack p = test::quiet_settings();
    if (k.encryption == 0) return p;
    p.set_int(settings_pack::in_enc_policy, settings_pack::pe_forced);
    p.set_int(settings_pack::allowed_enc_level, k.encryption);
    return p;
}

TEST(session_transfer, a_torrent_moves_between_two_sessions_through_their_own_connections)
{
    transfer_case const cases[] = {
        {"TCP", false, 0},
        {"uTP", true, 0},
        {"TCP, RC4", false, settings_pack::pe_rc4},
        {"TCP, encrypted handshake, plaintext selected", false, settings_pack::pe_plaintext},
        {"TCP, RC4, seeder on mapped files", false, settings_pack::pe_rc4, true},
    };
    for (transfer_case const& k : cases)
    {
        bool const utp = k.utp;
        SCOPED_TRACE(k.name);
        test::temp_folder seed_dir;
        test::temp_folder download_dir;
        auto const ti = make_payload_torrent(seed_dir.path());
        ASSERT_EQ(ti->total_size() % piece_size, 1);

        session_params seeder_params(seeder_settings(k), {});
        if (k.mapped_seeder) seeder_params.disk_io_constructor = mmap_disk_io_constructor;
        session seeder(std::move(seeder_params));
        add_torrent_params seed_params;
        seed_params.ti = ti;
        seed_params.save_path = seed_dir.path();
        torrent_handle const a = seeder.add_torrent(seed_params);
        alert_log seed_log;
        ASSERT_TRUE(wait_until(seeder, seed_log, [&] { return state_of(a) == torrent_status::seeding; }));

        session downloader(session_params(downloader_settings(k), {}));
        add_torrent_params download_params;
        download_params.ti = std::make_shared<torrent_info>(*ti);
        download_params.save_path = download_dir.path();
        torrent_handle const b = downloader.add_torrent(download_params);
        alert_log log;
        ASSERT_TRUE(wait_until(downloader, log, [&] { return state_of(b) == torrent_status::downloading; }));

        b.connect_peer({boost::asio::ip::make_address("127.0.0.1"), seeder.listen_port()});
        ASSERT_TRUE(wait_until(downloader, log, [&] { return log.torrents_finished > 0; }));
        EXPECT_TRUE(wait_until(downloader, log, [&] { return state_of(b) == torrent_status::seeding; }));
        b.flush_cache();
        EXPECT_TRUE(wait_until(downloader, log, [&] { return log.caches_flushed > 0; }));

        std::vector<int> every(std::size_t(ti->num_pieces()));
        std::iota(every.begin(), every.end(), 0);
        std::sort(log.finished_pieces.begin(), log.finished_pieces.end());
        EXPECT_EQ(log.finished_pieces, every);
        EXPECT_EQ(log.torrents_finished, 1);
        EXPECT_EQ(log.hash_failures, 0);
        // The seeder accepted the downloader once, over the transport it was given.
        seed_log.pop(seeder);
        EXPECT_EQ(seed_log.accepted, std::vector<socket_type_t>{utp ? socket_type_t::utp : socket_type_t::tcp});
        for (auto const& f : payload)
        {
            // Compared as a whole: a failure would print every byte.
            EXPECT_TRUE(file_bytes(download_dir / ("shared/" + f.name)) == file_bytes(seed_dir / ("shared/" + f.name)))
                << f.name;
        }
    }
}

} // namespace
} // namespace quillon
