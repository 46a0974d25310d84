// Two sessions moving a torrent with nothing but their own work: the seeder accepts through its
// listen socket, the downloader's tick connects to the peer it was given, unchoking lets the
// blocks flow, and the downloader ends up seeding files equal to the originals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "quillon/aux/counters.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/session.hpp"
#include "quillon/session_stats.hpp"
#include "quillon/socket_type.hpp"
#include "quillon/stats_alerts.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/torrent_status.hpp"
#include "support/scripted_http_server.hpp"
#include "support/session_counters.hpp"
#include "support/session_transfer.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

// Several files across piece boundaries; with 16 KiB pieces the last one is a single byte.
std::vector<test::creator_file> const payload{{"a", 100000}, {"b", 30000}, {"c", 33841}};
int const piece_size = 16384;

struct transfer_case
{
    char const* name;
    bool utp;
    // The one stream method the seeder allows, with encryption required both ways; 0: the default
    // policies, under which a first connection speaks plainly.
    int encryption;
    // The seeder reads through mapped files: blocks it serves must not be encrypted in place.
    bool mapped_seeder = false;
    // The back end the downloader writes through; empty: the default one.
    disk_io_constructor_type downloader_disk = {};
};

// The downloader connects over one transport only: the seeder accepts either.
settings_pack downloader_settings(transfer_case const& k)
{
    settings_pack p = test::quiet_settings_without_logs();
    p.set_bool(k.utp ? settings_pack::enable_outgoing_tcp : settings_pack::enable_outgoing_utp, false);
    if (k.encryption != 0) p.set_int(settings_pack::out_enc_policy, settings_pack::pe_forced);
    return p;
}

settings_pack seeder_settings(transfer_case const& k)
{
    settings_pack p = test::quiet_settings_without_logs();
    if (k.encryption == 0) return p;
    p.set_int(settings_pack::in_enc_policy, settings_pack::pe_forced);
    p.set_int(settings_pack::allowed_enc_level, k.encryption);
    return p;
}

// Both sessions counted what moved: every payload byte once at least, protocol bytes and IP headers on top.
void expect_session_byte_counters(session& seeder, session& downloader, std::int64_t payload)
{
    auto const at = [](std::vector<std::int64_t> const& counts, char const* name) {
        return counts[std::size_t(find_metric_idx(name))];
    };
    // The seeder counts a block once its write completes, which can come after the downloader has
    // the block: its last sends may still be uncounted when the download finishes. The bound is for a
    // seeder starved on busy cores; the loop ends at the count.
    auto const sent = [&] {
        auto counts = test::session_counters(seeder);
        for (int i = 0; i < 600 && at(counts, "net.sent_payload_bytes") < payload; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            counts = test::session_counters(seeder);
        }
        return counts;
    }();
    auto const received = test::session_counters(downloader);
    EXPECT_GE(at(sent, "net.sent_payload_bytes"), payload);
    EXPECT_GT(at(sent, "net.sent_bytes"), at(sent, "net.sent_payload_bytes"));
    EXPECT_GT(at(sent, "net.recv_bytes"), 0);
    EXPECT_GE(at(received, "net.recv_payload_bytes"), payload);
    EXPECT_GT(at(received, "net.recv_bytes"), at(received, "net.recv_payload_bytes"));
    EXPECT_GT(at(received, "net.sent_bytes"), 0);
    for (auto const* counts : {&sent, &received})
    {
        EXPECT_GT(at(*counts, "net.sent_ip_overhead_bytes"), 0);
        EXPECT_GT(at(*counts, "net.recv_ip_overhead_bytes"), 0);
    }
}

TEST(session_transfer, a_torrent_moves_between_two_sessions_through_their_own_connections)
{
    transfer_case const cases[] = {
        {"TCP", false, 0},
        {"uTP", true, 0},
        {"TCP, RC4", false, settings_pack::pe_rc4},
        {"TCP, encrypted handshake, plaintext selected", false, settings_pack::pe_plaintext},
        {"TCP, RC4, seeder on mapped files", false, settings_pack::pe_rc4, true},
        {"TCP, downloader on mapped files", false, 0, false, mmap_disk_io_constructor},
        {"TCP, downloader on portable files", false, 0, false, posix_disk_io_constructor},
    };
    for (transfer_case const& k : cases)
    {
        SCOPED_TRACE(k.name);
        test::temp_folder seed_dir;
        test::temp_folder download_dir;
        auto const ti =
            test::make_shared_folder_torrent(seed_dir.path(), payload, piece_size, create_flags::v1_only, 42);
        ASSERT_EQ(ti->total_size() % piece_size, 1);

        session_params seeder_params(seeder_settings(k), {});
        if (k.mapped_seeder) seeder_params.disk_io_constructor = mmap_disk_io_constructor;
        session seeder(std::move(seeder_params));
        test::transfer_log seed_log;
        ASSERT_TRUE(test::seed_torrent(seeder, seed_log, ti, seed_dir.path()));

        session_params downloader_params(downloader_settings(k), {});
        if (k.downloader_disk) downloader_params.disk_io_constructor = k.downloader_disk;
        session downloader(std::move(downloader_params));
        torrent_handle const b = test::add_download(downloader, *ti, download_dir.path());
        test::transfer_log log;
        ASSERT_TRUE(
            test::wait_until(downloader, log, [&] { return test::state_of(b) == torrent_status::downloading; }));

        b.connect_peer({boost::asio::ip::make_address("127.0.0.1"), seeder.listen_port()});
        ASSERT_TRUE(test::finish_download(downloader, log, b));
        test::expect_downloaded(log, ti->num_pieces(), payload, seed_dir, download_dir);
        EXPECT_EQ(log.torrents_finished, 1);
        // A read that filled the receive buffer is followed by one that takes what the stream holds,
        // over uTP as over TCP, rather than by a read per message header.
        auto const reads = test::session_counters(downloader)[aux::counters::on_read_counter];
        EXPECT_LT(reads, ti->total_size() / 1024) << reads << " reads";
        // The seeder accepted the downloader once, over the transport it was given.
        seed_log.pop(seeder);
        EXPECT_EQ(seed_log.accepted, std::vector<socket_type_t>{k.utp ? socket_type_t::utp : socket_type_t::tcp});
        expect_session_byte_counters(seeder, downloader, ti->total_size());
    }
}

// A tracker fills the downloader's peer list with peers that never answer; the one the user names
// still gets a place and is dialled at once.
TEST(session_transfer, a_named_peer_gets_into_a_list_a_tracker_filled)
{
    test::temp_folder seed_dir;
    test::temp_folder download_dir;
    auto const ti = test::make_shared_folder_torrent(seed_dir.path(), payload, piece_size, create_flags::v1_only, 42);
    session seeder(session_params(test::quiet_settings_without_logs(), {}));
    test::transfer_log seed_log;
    ASSERT_TRUE(test::seed_torrent(seeder, seed_log, ti, seed_dir.path()));

    // Loopback addresses nothing listens on, more than the list holds; they are never dialled, as
    // the downloader makes no connections of its own.
    int const listed = 5000;
    std::string peers;
    for (int i = 0; i < listed; ++i)
        peers += std::string{char(127), char(1), char(i >> 8), char(i & 0xff), char(0x1a), char(0xe1)};
    std::string const body = "d8:intervali1800e5:peers" + std::to_string(peers.size()) + ":" + peers + "e";
    test::scripted_http_server tracker({{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size())
                                         + "\r\nConnection: close\r\n\r\n" + body}});

    settings_pack settings = test::quiet_settings_without_logs();
    settings.set_int(settings_pack::connection_speed, 0);
    settings.set_int(settings_pack::torrent_connect_boost, 0);
    int const list_size = 3000;
    settings.set_int(settings_pack::max_peerlist_size, list_size);
    session downloader(session_params(settings, {}));
    torrent_handle const b = downloader.add_torrent(test::tracked_torrent(
        ti, download_dir.path(), "http://127.0.0.1:" + std::to_string(tracker.port()) + "/announce"));
    test::transfer_log log;
    ASSERT_TRUE(test::wait_until(downloader, log, [&] { return b.status({}).list_peers >= list_size; }));

    b.connect_peer({boost::asio::ip::make_address("127.0.0.1"), seeder.listen_port()});
    ASSERT_TRUE(test::finish_download(downloader, log, b));
    test::expect_downloaded(log, ti->num_pieces(), payload, seed_dir, download_dir);
    EXPECT_EQ(b.status({}).list_peers, list_size);
}

} // namespace
} // namespace quillon
