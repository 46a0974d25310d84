// Two sessions on one SAM bridge: an I2P torrent whose ".i2p" tracker (a loopback server the
// bridge reaches) names the seeder's destination; the downloader connects through the bridge to
// the seeder's accept stream and ends up with the seeder's files.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quillon/aux/session_impl.hpp"
#include "quillon/impl/session_handle.hpp"
#include "quillon/session.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"
#include "support/fake_sam_bridge.hpp"
#include "support/scripted_http_server.hpp"
#include "support/session_transfer.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

std::vector<test::creator_file> const i2p_payload{{"a", 70000}, {"b", 20001}};
int const i2p_piece_size = 16384;
char const tracker_destination[] = "trackerdest~AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";

settings_pack on_bridge(int port)
{
    settings_pack p = test::quiet_settings_without_logs();
    p.set_str(settings_pack::i2p_hostname, "127.0.0.1");
    p.set_int(settings_pack::i2p_port, port);
    return p;
}

// The session's own destination, once its SAM session is open (bounded wait).
std::string own_destination(session& s)
{
    for (int i = 0; i < 1000; ++i)
    {
        std::string d = s.sync_call_ret([](aux::session_impl& impl) {
            return impl.i2p_conn()->is_open() ? impl.local_i2p_endpoint() : std::string();
        });
        if (!d.empty()) return d;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

std::string announce_reply(std::string const& peer_destination)
{
    std::string const body = "d8:intervali1800e5:peersld2:ip" + std::to_string(peer_destination.size()) + ":"
                             + peer_destination + "4:porti0eeee";
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(session_i2p_transfer, a_torrent_moves_through_the_bridge_from_the_destination_its_tracker_names)
{
    test::fake_sam_bridge bridge;
    test::temp_folder seed_dir;
    test::temp_folder download_dir;
    // The torrent's tracker is an I2P site: the torrent is an I2P torrent.
    auto const ti = [&] {
        auto const made =
            test::make_shared_folder_torrent(seed_dir.path(), i2p_payload, i2p_piece_size, create_flags::v1_only, 7);
        made->add_tracker("http://tracker.i2p/announce");
        return made;
    }();

    session seeder(session_params(on_bridge(bridge.port()), {}));
    std::string const seeder_destination = own_destination(seeder);
    ASSERT_FALSE(seeder_destination.empty());

    // Every announce, the seeder's included, is told of the seeder.
    std::vector<test::scripted_http_server::exchange> script(20, {announce_reply(seeder_destination)});
    test::scripted_http_server tracker(script);
    bridge.add_name("tracker.i2p", tracker_destination);
    bridge.add_server(tracker_destination, tracker.endpoint());

    test::transfer_log seed_log;
    {
        add_torrent_params params;
        params.ti = ti;
        params.save_path = seed_dir.path();
        params.flags |= torrent_flags::i2p;
        torrent_handle const h = seeder.add_torrent(params);
        ASSERT_TRUE(test::wait_until(seeder, seed_log, [&] { return test::state_of(h) == torrent_status::seeding; }));
    }

    session downloader(session_params(on_bridge(bridge.port()), {}));
    ASSERT_FALSE(own_destination(downloader).empty());
    add_torrent_params params;
    params.ti = std::make_shared<torrent_info>(*ti);
    params.save_path = download_dir.path();
    params.flags |= torrent_flags::i2p;
    torrent_handle const h = downloader.add_torrent(params);
    test::transfer_log log;
    ASSERT_TRUE(test::finish_download(downloader, log, h));
    test::expect_downloaded(log, ti->num_pieces(), i2p_payload, seed_dir, download_dir);

    // The tracker was reached through the bridge by name, the seeder by its destination.
    auto const lines = bridge.lines();
    auto const has = [&](std::string const& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("NAMING LOOKUP NAME=tracker.i2p"));
    bool connected_to_seeder = false;
    for (auto const& l : lines)
        connected_to_seeder |= l.starts_with("STREAM CONNECT ") && l.ends_with(" DESTINATION=" + seeder_destination);
    EXPECT_TRUE(connected_to_seeder);
    // The announce named the downloader by its destination.
    bool announced_destination = false;
    for (auto const& r : tracker.requests())
        announced_destination |=
            r.request.find(".i2p HTTP/1.1") != std::string::npos || r.request.find(".i2p&") != std::string::npos;
    EXPECT_TRUE(announced_destination);
}

} // namespace
} // namespace quillon
