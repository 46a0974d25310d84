// Two engines moving a torrent over loopback: one seeds from files in a temporary folder, the other
// connects to it and downloads into an empty folder. The test accepts the connection for the
// seeder and hands it over as an incoming connection. Then a scripted peer's block.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "peer/bt_fixture.hpp"
#include "support/alert_helpers.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/generate_peer_id.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/progress_alerts.hpp"
#include "quillon/torrent_alerts.hpp"
#include "support/raw_peer.hpp"
#include "torrent/checking_session.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using boost::asio::ip::tcp;

std::string file_bytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The next connection to `acceptor`, waited for at most 5 seconds, moved onto `ios`.
bool accept_onto(tcp::acceptor& acceptor, boost::asio::io_context& ioc, boost::asio::io_context& ios, tcp::socket& out)
{
    tcp::socket accepted(ioc);
    bool done = false;
    acceptor.async_accept(accepted, [&](error_code const&) { done = true; });
    ioc.run_for(std::chrono::seconds(5));
    if (!done || !accepted.is_open()) return false;
    out = tcp::socket(ios);
    out.assign(tcp::v4(), accepted.release());
    return true;
}

TEST(bt_peer_connection_transfer, a_v1_torrent_with_an_uneven_last_piece_moves_between_two_engines)
{
    // Several files across piece boundaries; the last piece is 1 byte long.
    auto const tor = test::make_v1_torrent({{"a", 100000}, {"b", 30000}, {"c", 33841}}, 16384);
    ASSERT_EQ(tor.content.size() % 16384, 1u);

    test::checking_session seeder;
    tor.write_files(seeder.dir.path());
    auto const a = seeder.add(test::payload_params(tor));
    ASSERT_TRUE(seeder.wait_for([&] { return a->state() == torrent_status::seeding; }));
    // Incoming connections find the torrent through the session.
    seeder.loop.on_network_thread([&] { seeder.loop.impl->insert_torrent(a->info_hashes(), a); });

    test::checking_session leecher;
    {
        // The test accepts over TCP only: a uTP attempt first would wait for its SYN to time out.
        settings_pack p;
        p.set_bool(settings_pack::enable_outgoing_utp, false);
        leecher.apply(p);
    }
    auto const b = leecher.add(test::payload_params(tor));
    ASSERT_TRUE(leecher.wait_for([&] { return b->state() == torrent_status::downloading; }));

    boost::asio::io_context ioc;
    tcp::acceptor acceptor(ioc, test::loopback());
    EXPECT_TRUE(leecher.get([&] {
        b->add_peer(acceptor.local_endpoint(), peer_info::tracker, {});
        return b->connect_one_peer();
    }));
    tcp::socket s(seeder.loop.ios);
    ASSERT_TRUE(accept_onto(acceptor, ioc, seeder.loop.ios, s));
    seeder.loop.on_network_thread([&] {
        aux::session_impl& ses = *seeder.loop.impl;
        tcp::endpoint const remote = s.remote_endpoint();
        aux::peer_connection_args args{&ses,
                                       &ses.settings(),
                                       &ses.stats_counters(),
                                       &ses.disk_thread(),
                                       &seeder.loop.ios,
                                       {},
                                       aux::polymorphic_socket(std::move(s)),
                                       remote,
                                       nullptr,
                                       aux::generate_peer_id(ses.settings())};
        auto const c = std::make_shared<aux::bt_peer_connection>(std::move(args));
        ses.insert_peer(c);
        c->start();
    });

    ASSERT_TRUE(leecher.wait_for([&] { return b->is_seed(); }));
    leecher.loop.on_network_thread([&] { b->flush_cache(); });
    ASSERT_TRUE(leecher.wait_for([&] { return !leecher.of_type<cache_flushed_alert>().empty(); }));

    std::vector<int> pieces;
    for (auto const& r : leecher.of_type<piece_finished_alert>()) pieces.push_back(r.piece);
    std::sort(pieces.begin(), pieces.end());
    std::vector<int> every(std::size_t(tor.num_pieces()));
    std::iota(every.begin(), every.end(), 0);
    EXPECT_EQ(pieces, every);
    EXPECT_EQ(leecher.of_type<torrent_finished_alert>().size(), 1u);
    EXPECT_TRUE(leecher.of_type<hash_failed_alert>().empty());
    for (std::size_t f = 0; f < tor.files.size(); ++f)
    {
        // Compared as a whole: a failure would print every byte.
        EXPECT_TRUE(file_bytes(tor.path_in(leecher.dir.path(), f)) == tor.file_content(f)) << f;
    }
}

TEST(bt_peer_connection_transfer, a_written_block_is_reported_with_the_peer_that_sent_it)
{
    test::bt_fixture f;
    {
        // The torrent's piece hashes are made up: the piece must pass to stay written.
        settings_pack p;
        p.set_bool(settings_pack::disable_hash_checks, true);
        f.apply(p);
    }
    test::raw_peer peer;
    auto const c = f.connect_to(peer);
    peer.read(68);
    peer.write(test::handshake_from_them(f.info_hash()));
    peer.read_message(); // extension handshake
    peer.read(5);        // HAVE_NONE
    peer.write(test::message("\x0e") + test::message("\x01"));
    piece_block asked{};
    ASSERT_TRUE(f.wait_for([&] {
        if (c->download_queue().empty()) return false;
        asked = c->download_queue().front().block;
        return true;
    }));
    int const length = static_cast<int>(asked.piece_index) == 9 ? 1000 : 16384;
    peer.write(test::message("\x07" + test::u32(std::uint32_t(static_cast<int>(asked.piece_index))) + test::u32(0)
                             + std::string(std::size_t(length), 'x')));
    ASSERT_TRUE(f.wait_for([&] { return f.t->picker().is_downloaded(asked); }));
    // The write completes once the block leaves the cache.
    f.loop.on_network_thread([&] { f.t->flush_cache(); });

    std::vector<std::string> reports;
    ASSERT_TRUE(f.wait_for([&] {
        std::vector<alert*> all;
        f.ses().alerts().get_all(all);
        for (block_finished_alert const* b : test::alerts_of<block_finished_alert>(all))
        {
            EXPECT_EQ(b->endpoint, peer.socket.local_endpoint());
            EXPECT_EQ(b->pid, test::their_id);
            reports.push_back(std::to_string(static_cast<int>(b->piece_index)) + "/" + std::to_string(b->block_index));
        }
        return !reports.empty();
    }));
    EXPECT_EQ(reports, std::vector<std::string>{std::to_string(static_cast<int>(asked.piece_index)) + "/0"});
}

} // namespace
} // namespace quillon
