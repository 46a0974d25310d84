// A disk job's completion that throws at a connection closes that connection only: the session, its
// torrent and its other connections go on, and the connection's disk accounts are settled also when
// the torrent's part of a write completion throws.
#include <memory>
#include <string>
#include <vector>

#include "disk/held_transfers.hpp"
#include "peer/downloading_peers.hpp"
#include "peer/seeding_peer.hpp"
#include "quillon/peer_info.hpp"
#include "support/faulty_disk.hpp"
#include "support/settings_packs.hpp"
#include "support/unprintable_error.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(disk_completion_failures, a_throwing_read_completion_closes_only_its_connection)
{
    struct thrown_case
    {
        char const* name;
        bool system_error;
        // The EXCEPTION line begins with it.
        std::string logged;
        error_code closed_with;
        operation_t op;
    };
    thrown_case const cases[] = {
        {"system error", true, "(5 Input/output error) no message",
         boost::system::errc::make_error_code(boost::system::errc::io_error), operation_t::unknown},
        {"other exception", false, "no message",
         boost::system::errc::make_error_code(boost::system::errc::not_enough_memory), operation_t::sock_write},
    };
    auto const tor = test::make_v1_torrent({{"a", 4 * 16384}}, 16384);
    for (thrown_case const& k : cases)
    {
        SCOPED_TRACE(k.name);
        auto const faults = std::make_shared<test::disk_faults>();
        // With the peer log on, the read's completion logs the error's message, which throws.
        faults->error = storage_error(test::unprintable_error(k.system_error), file_index_t(0), operation_t::file_read);
        faults->reads = {piece_index_t(1)};
        test::seeding_torrent s(
            tor, {}, [](std::string const&, add_torrent_params&) {}, torrent_status::seeding,
            test::faulty_disk_constructor(faults));
        test::raw_peer failing;
        test::raw_peer other;
        auto const closed = s.dial_unchoked(failing);
        auto const served = s.dial_unchoked(other);
        s.f.pop_alerts();

        failing.write(test::request_message(1, 0, 16384));
        ASSERT_TRUE(s.f.wait_for([&] { return closed->is_disconnecting(); }));
        std::vector<std::string> exceptions;
        std::vector<test::peer_fixture::seen_alert> disconnects;
        for (auto const& a : s.f.pop_alerts())
        {
            if (a.type == peer_log_alert::alert_type && a.event == peer_log_event::EXCEPTION)
                exceptions.push_back(a.message);
            if (a.type == peer_disconnected_alert::alert_type) disconnects.push_back(a);
        }
        ASSERT_EQ(exceptions.size(), 1u);
        EXPECT_NE(exceptions[0].find("EXCEPTION [ " + k.logged), std::string::npos) << exceptions[0];
        ASSERT_EQ(disconnects.size(), 1u);
        EXPECT_EQ(disconnects[0].error, k.closed_with);
        EXPECT_EQ(disconnects[0].op, k.op);

        // The other connection is still served, by the same session and torrent.
        EXPECT_EQ(s.fetch(other, 0, 16384), s.expected(0, 16384));
        EXPECT_FALSE(served->is_disconnecting());
        EXPECT_FALSE(s.f.ses().is_aborted());
        EXPECT_FALSE(s.f.t->is_aborted());
    }
}

TEST(disk_completion_failures, the_senders_disk_accounts_are_settled_when_the_torrents_part_of_a_write_throws)
{
    auto const faults = std::make_shared<test::disk_faults>();
    // The torrent tells the error to its peers in words, which throws; the peer log is off, so the
    // connection's part does not.
    faults->error = storage_error(test::unprintable_error(false), file_index_t(0), operation_t::file_write);
    for (int p = 0; p < 10; ++p) faults->writes.push_back(piece_index_t(p));
    test::held_transfers writes(aux::file_fault_injector::transfer::write);
    test::bt_fixture f(test::in_own_folder(test::ten_piece_torrent()), torrent_status::downloading,
                       test::faulty_disk_constructor(faults));
    test::allow_peers_on_one_address(f);
    settings_pack p = test::quiet_settings_without_logs();
    // The first block alone is over the limit: the second makes the connection wait for the disk.
    p.set_int(settings_pack::max_queued_disk_bytes, 1);
    f.apply(p);
    test::raw_peer peer;
    auto const c = test::unchoking_seed(f, peer, test::their_id);
    ASSERT_TRUE(f.wait_for([&] { return c->download_queue().size() >= 2; }));
    std::vector<piece_block> asked;
    f.loop.on_network_thread([&] {
        for (auto const& b : c->download_queue()) asked.push_back(b.block);
    });
    int const length = test::block_length(asked[0]) + test::block_length(asked[1]);
    peer.write(test::piece_message(asked[0], test::block_length(asked[0]))
               + test::piece_message(asked[1], test::block_length(asked[1])));
    ASSERT_TRUE(f.wait_for([&] { return f.counter(aux::counters::queued_write_bytes) == length; }));
    auto const pending_disk_bytes = [&] {
        peer_info info;
        c->get_peer_info(info);
        return info.pending_disk_bytes;
    };
    f.loop.on_network_thread([&] {
        EXPECT_EQ(pending_disk_bytes(), length);
        EXPECT_TRUE(c->bandwidth_state(aux::peer_connection::download_channel) & aux::peer_connection::bw_disk);
    });
    EXPECT_EQ(f.counter(aux::counters::num_peers_down_disk), 1);

    f.loop.on_network_thread([&] { f.t->flush_cache(); });
    writes.release();
    ASSERT_TRUE(f.wait_for([&] { return f.t->error_file() == aux::error_file_exception; }));
    EXPECT_TRUE(f.wait_for([&] {
        return pending_disk_bytes() == 0
               && !(c->bandwidth_state(aux::peer_connection::download_channel) & aux::peer_connection::bw_disk);
    }));
    EXPECT_EQ(f.counter(aux::counters::num_peers_down_disk), 0);
    EXPECT_EQ(f.counter(aux::counters::queued_write_bytes), 0);
}

} // namespace
} // namespace quillon
