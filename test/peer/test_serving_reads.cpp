// The disk reads a seed issues for a scripted peer's requests on 127.0.0.1: the flags they carry,
// and a read that completes after its connection closed, which still runs its completion but sends
// nothing, and then lets the connection go.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "disk/held_transfers.hpp"
#include "peer/seeding_peer.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/disk_interface.hpp"
#include "support/faulty_disk.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// A single-file torrent of four 16 KiB pieces.
test::payload_torrent const& served_torrent()
{
    static test::payload_torrent const tor = test::make_v1_torrent({{"a", 4 * 16384}}, 16384);
    return tor;
}

TEST(serving_reads, a_block_read_keeps_out_of_the_os_cache_only_when_the_read_mode_disables_it)
{
    struct row
    {
        char const* name;
        int read_mode;
        disk_job_flags_t flags;
    };
    for (row const& r : {row{"enable_os_cache", settings_pack::enable_os_cache, {}},
                         row{"disable_os_cache", settings_pack::disable_os_cache, disk_job_flags::volatile_read},
                         row{"write_through", settings_pack::write_through, {}}})
    {
        SCOPED_TRACE(r.name);
        auto const disk = std::make_shared<test::disk_faults>();
        test::seeding_torrent s(
            served_torrent(), {}, [](std::string const&, add_torrent_params&) {}, torrent_status::seeding,
            test::faulty_disk_constructor(disk));
        settings_pack p;
        p.set_int(settings_pack::disk_io_read_mode, r.read_mode);
        s.f.apply(p);
        test::raw_peer peer;
        s.dial_unchoked(peer);
        EXPECT_EQ(s.fetch(peer, 1, 16384), s.expected(1, 16384));
        // read_piece reads the same way.
        s.f.loop.on_network_thread([&] { s.f.t->read_piece(piece_index_t(2)); });
        ASSERT_TRUE(s.f.wait_for([&] { return disk->read_flags.size() == 2; }));
        s.f.loop.on_network_thread([&] { EXPECT_EQ(disk->read_flags, std::vector<disk_job_flags_t>(2, r.flags)); });
    }
}

// In suggest mode a block read for a peer is offered for suggestion when the read completes and
// once more as it is sent: a piece is suggested when it is at most as available as the average
// offer so far.
TEST(serving_reads, a_block_read_for_a_peer_is_offered_for_suggestion_when_read_and_when_sent)
{
    struct row
    {
        char const* name;
        bool peer_has_piece;
    };
    for (row const& r : {row{"the peer lacks the piece: the first offer takes it", false},
                         // 100 is above the empty average; the first offer makes the average 100.
                         row{"the peer has the piece: only the second offer takes it", true}})
    {
        SCOPED_TRACE(r.name);
        test::seeding_torrent s(served_torrent(), {});
        settings_pack p;
        p.set_int(settings_pack::suggest_mode, settings_pack::suggest_read_cache);
        s.f.apply(p);
        test::raw_peer peer;
        auto const c = s.dial_unchoked(peer);
        if (r.peer_has_piece)
        {
            peer.write(test::have_message(1));
            ASSERT_TRUE(s.f.wait_for([&] { return c->num_have_pieces() == 1; }));
        }
        EXPECT_EQ(s.fetch(peer, 1, 16384), s.expected(1, 16384));
        s.f.loop.on_network_thread([&] {
            auto const suggested = s.f.t->suggest_pieces();
            EXPECT_EQ(std::vector<piece_index_t>(suggested.begin(), suggested.end()),
                      std::vector<piece_index_t>{piece_index_t(1)});
        });
    }
}

TEST(serving_reads, a_read_completing_after_its_connection_closed_runs_its_completion_and_sends_nothing)
{
    test::seeding_torrent s(served_torrent(), {});
    settings_pack p;
    p.set_int(settings_pack::suggest_mode, settings_pack::suggest_read_cache);
    s.f.apply(p);
    test::raw_peer peer;
    std::shared_ptr<aux::bt_peer_connection> c = s.dial_unchoked(peer);
    std::weak_ptr<aux::bt_peer_connection> const closed = c;

    // The single file starts at offset 0: piece 1's bytes are held on the disk thread.
    test::held_transfers reads(aux::file_fault_injector::transfer::read, 16384, 2 * 16384);
    peer.write(test::request_message(1, 0, 16384));
    ASSERT_TRUE(s.f.wait_for([&] { return reads.held() == 1; }));
    s.f.loop.on_network_thread([&] {
        c->disconnect(errors::make_error_code(errors::timed_out), operation_t::bittorrent, disconnect_severity::normal);
        c.reset();
    });
    // The torrent let the connection go, and the session keeps it only as a lingering one: the read
    // holds the one other reference.
    ASSERT_TRUE(s.f.wait_for([&] {
        return s.f.t->connections().empty() && s.f.ses().num_lingering_connections() == 1 && closed.use_count() == 2;
    }));
    s.f.pop_alerts();
    std::int64_t const pieces_sent = s.f.counter(aux::counters::num_outgoing_piece);

    // Once the read completed, nothing holds the connection: the session frees it.
    reads.release();
    ASSERT_TRUE(s.f.wait_for([&] { return closed.expired(); }));
    std::vector<std::string> lines;
    for (auto const& a : s.f.pop_alerts())
        if (!a.log_line.empty()) lines.push_back(a.log_line);
    auto const completed = std::find_if(lines.begin(), lines.end(), [](std::string const& l) {
        return l.rfind("*** FILE_ASYNC_READ_COMPLETE [ piece: 1 s: 0 l: 4000 ", 0) == 0;
    });
    EXPECT_NE(completed, lines.end());
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [](std::string const& l) { return l.rfind("==> PIECE", 0) == 0; }),
        0);
    EXPECT_EQ(s.f.counter(aux::counters::num_outgoing_piece), pieces_sent);
    // The suggestion bookkeeping ran: the piece just read is offered to other peers.
    s.f.loop.on_network_thread([&] {
        auto const suggested = s.f.t->suggest_pieces();
        EXPECT_NE(std::find(suggested.begin(), suggested.end(), piece_index_t(1)), suggested.end());
    });
}

} // namespace
} // namespace quillon
