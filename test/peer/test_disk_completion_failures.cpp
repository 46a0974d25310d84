// A disk job's completion that throws at a connection closes that connection only: the session, its
// torrent and its other connections go on, and the connection's disk accounts are settled also when
// the torrent's part of a write completion throws.
#include <memory>
#include <string>
#include <vector>

#include "disk/held_transfers.hpp"
#include "peer/downloading_peers.hpp"
#include "peer/seeding_peer.hpp"
#include "quillon/extensions.hpp"
#include "quillon/peer_info.hpp"
#include "quillon/progress_alerts.hpp"
#include "support/faulty_disk.hpp"
#include "support/settings_packs.hpp"
#include "support/unprintable_error.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// What a completion throws, a system error or another standard exception, and how the connection
// reports it.
struct thrown_case
{
    char const* name;
    bool system_error;
    // The EXCEPTION line begins with it.
    std::string logged;
    error_code closed_with;
    operation_t op;
};

thrown_case const thrown_cases[] = {
    {"system error", true, "(5 Input/output error) no message",
     boost::system::errc::make_error_code(boost::system::errc::io_error), operation_t::unknown},
    {"other exception", false, "no message",
     boost::system::errc::make_error_code(boost::system::errc::not_enough_memory), operation_t::sock_write},
};

struct closing_alerts
{
    std::vector<std::string> exceptions;
    std::vector<test::peer_fixture::seen_alert> disconnects;
    int blocks_finished = 0;
    int torrent_errors = 0;
};

closing_alerts sort_alerts(std::vector<test::peer_fixture::seen_alert> const& alerts)
{
    closing_alerts out;
    for (auto const& a : alerts)
    {
        if (a.type == peer_log_alert::alert_type && a.event == peer_log_event::EXCEPTION)
            out.exceptions.push_back(a.message);
        if (a.type == peer_disconnected_alert::alert_type) out.disconnects.push_back(a);
        if (a.type == block_finished_alert::alert_type) ++out.blocks_finished;
        if (a.type == torrent_error_alert::alert_type) ++out.torrent_errors;
    }
    return out;
}

void expect_closed_for(closing_alerts const& seen, thrown_case const& k)
{
    ASSERT_EQ(seen.exceptions.size(), 1u);
    EXPECT_NE(seen.exceptions[0].find("EXCEPTION [ " + k.logged), std::string::npos) << seen.exceptions[0];
    ASSERT_EQ(seen.disconnects.size(), 1u);
    EXPECT_EQ(seen.disconnects[0].error, k.closed_with);
    EXPECT_EQ(seen.disconnects[0].op, k.op);
}

// Throws, as telling an unprintable error does, when it sees the first block_finished_alert.
struct throwing_at_first_finished_block final : plugin
{
    explicit throwing_at_first_finished_block(bool system_error) : system_error(system_error) {}

    feature_flags_t implemented_features() override { return feature_alert; }
    void on_alert(alert const* a) override
    {
        if (thrown || a->type() != block_finished_alert::alert_type) return;
        thrown = true;
        static_cast<void>(test::unprintable_error(system_error).message());
    }

    bool const system_error;
    // Read and written on the network thread, which posts the alert.
    bool thrown = false;
};

TEST(disk_completion_failures, a_throwing_read_completion_closes_only_its_connection)
{
    auto const tor = test::make_v1_torrent({{"a", 4 * 16384}}, 16384);
    for (thrown_case const& k : thrown_cases)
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
        expect_closed_for(sort_alerts(s.f.pop_alerts()), k);

        // The other connection is still served, by the same session and torrent.
        EXPECT_EQ(s.fetch(other, 0, 16384), s.expected(0, 16384));
        EXPECT_FALSE(served->is_disconnecting());
        EXPECT_FALSE(s.f.ses().is_aborted());
        EXPECT_FALSE(s.f.t->is_aborted());
    }
}

TEST(disk_completion_failures, a_throwing_write_completion_closes_only_its_connection)
{
    for (thrown_case const& k : thrown_cases)
    {
        SCOPED_TRACE(k.name);
        test::bt_fixture f(test::in_own_folder(test::ten_piece_torrent()), torrent_status::downloading);
        test::allow_peers_on_one_address(f);
        f.loop.on_network_thread(
            [&] { f.ses().add_ses_extension(std::make_shared<throwing_at_first_finished_block>(k.system_error)); });
        test::raw_peer failing;
        test::raw_peer other;
        auto const closed = test::unchoking_seed(f, failing, test::their_id);
        auto const kept = test::unchoking_seed(f, other, sha1_hash(std::string("-XX0001-secondpeer01").data()));
        piece_block const first = test::first_request(f, closed);
        piece_block const second = test::first_request(f, kept);
        f.pop_alerts();

        // The block is written; the torrent's part of its completion throws as it reports the block.
        failing.write(test::piece_message(first, test::block_length(first)));
        ASSERT_TRUE(f.wait_for([&] { return closed->is_disconnecting(); }));
        closing_alerts const seen = sort_alerts(f.pop_alerts());
        expect_closed_for(seen, k);
        EXPECT_EQ(seen.torrent_errors, 0);
        EXPECT_EQ(f.counter(aux::counters::queued_write_bytes), 0);
        f.loop.on_network_thread([&] { EXPECT_TRUE(f.t->picker().is_finished(first)); });

        // The other connection still downloads into the same torrent of the same session.
        other.write(test::piece_message(second, test::block_length(second)));
        EXPECT_TRUE(f.wait_for([&] { return f.t->picker().is_finished(second); }));
        EXPECT_EQ(sort_alerts(f.pop_alerts()).blocks_finished, 1);
        f.loop.on_network_thread([&] {
            EXPECT_FALSE(kept->is_disconnecting());
            EXPECT_FALSE(f.t->error());
            EXPECT_FALSE(f.t->is_aborted());
            EXPECT_FALSE(f.ses().is_aborted());
        });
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
    // What the torrent's part throws closes the connection and leaves the torrent as it was.
    ASSERT_TRUE(f.wait_for([&] { return c->is_disconnecting(); }));
    f.loop.on_network_thread([&] { EXPECT_NE(f.t->error_file(), aux::error_file_exception); });
    EXPECT_TRUE(f.wait_for([&] {
        return pending_disk_bytes() == 0
               && !(c->bandwidth_state(aux::peer_connection::download_channel) & aux::peer_connection::bw_disk);
    }));
    EXPECT_EQ(f.counter(aux::counters::num_peers_down_disk), 0);
    EXPECT_EQ(f.counter(aux::counters::queued_write_bytes), 0);
}

} // namespace
} // namespace quillon
