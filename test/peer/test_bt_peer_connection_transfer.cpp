// Two engines moving a torrent over loopback: one seeds from files in a temporary folder, the other
// connects to it and downloads into an empty folder. The test accepts the connection for the
// seeder and hands it over as an incoming connection. Then a scripted peer's block.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <poll.h>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "disk/failing_transfer.hpp"
#include "disk/held_transfers.hpp"
#include "peer/bt_fixture.hpp"
#include "peer/downloading_peers.hpp"
#include "support/alert_helpers.hpp"
#include "quillon/aux/big_endian.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/generate_peer_id.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/extensions/smart_ban.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/progress_alerts.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/torrent_alerts.hpp"
#include "support/raw_peer.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"
#include "torrent/checking_session.hpp"
#include "torrent/payload_torrents.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using boost::asio::ip::tcp;

using test::allow_peers_on_one_address;
using test::block_length;
using test::block_message_body;
using test::first_request;
using test::piece_message;
using test::read_until;
using test::two_block_torrent;
using test::two_peers_in_end_game;
using test::unchoking_seed;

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

// "piece/block".
std::string block_text(piece_block b)
{
    return std::to_string(static_cast<int>(b.piece_index)) + "/" + std::to_string(b.block_index);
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
        EXPECT_TRUE(test::read_file(tor.path_in(leecher.dir.path(), f)) == tor.file_content(f)) << f;
    }
}

TEST(bt_peer_connection_transfer, part_of_a_block_arriving_tells_the_torrents_subscribers_of_progress)
{
    test::bt_fixture f;
    allow_peers_on_one_address(f);
    test::raw_peer peer;
    auto const c = unchoking_seed(f, peer, test::their_id);
    piece_block const asked = first_request(f, c);
    int const updates = aux::session_interface::torrent_state_updates;
    f.loop.on_network_thread([&] { f.t->update_list(updates, false); });
    // The header and 500 bytes of the block: the rest never comes. Looked at as soon as the bytes
    // are in, before the torrent's tick lists it anyway.
    peer.write(piece_message(asked, block_length(asked)).substr(0, 13 + 500));
    bool listed = false;
    EXPECT_TRUE(f.wait_for([&] {
        peer_info info;
        c->get_peer_info(info);
        listed = f.t->list_position(updates) != -1;
        return info.downloading_progress == 500;
    }));
    EXPECT_TRUE(listed);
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
    auto const c = f.connected_to(peer);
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
            reports.push_back(block_text({b->piece_index, b->block_index}));
        }
        return !reports.empty();
    }));
    EXPECT_EQ(reports, std::vector<std::string>{block_text({asked.piece_index, 0})});
}

TEST(bt_peer_connection_transfer, in_end_game_the_first_copy_of_a_block_cancels_the_other_request)
{
    two_peers_in_end_game s;
    test::bt_fixture& f = s.f;
    auto const& a = s.a;
    auto const& b = s.b;
    piece_block const busy = s.busy;
    EXPECT_TRUE(b->download_queue().front().busy);
    EXPECT_TRUE(b->endgame());
    s.second.write(piece_message(busy, 16384));

    // The first peer is told it need not send that block any more: 0000000D 08 <piece, begin, length>.
    EXPECT_TRUE(read_until(s.first, block_message_body('\x08', busy)));
    EXPECT_TRUE(f.wait_for([&] {
        auto const still_asked = std::find(a->download_queue().begin(), a->download_queue().end(), busy);
        return still_asked != a->download_queue().end() && still_asked->not_wanted;
    }));
}

// The host's copy of a block is one more: the peers' requests of it are cancelled only when two
// peers asked for it, as for a peer's copy.
TEST(bt_peer_connection_transfer, the_hosts_block_is_cancelled_at_the_peers_only_when_two_asked_for_it)
{
    two_peers_in_end_game s;
    test::bt_fixture& f = s.f;
    piece_block const busy = s.busy;
    piece_block const single{busy.piece_index, 1 - busy.block_index};
    struct request_case
    {
        char const* name;
        aux::bt_peer_connection const& asked;
        piece_block block;
        bool cancelled;
    };
    request_case const cases[] = {
        {"asked of one peer", *s.a, single, false},
        {"asked of two peers, the first", *s.a, busy, true},
        {"asked of two peers, the second", *s.b, busy, true},
    };
    // The piece is hashed once written, not passed at once.
    allow_peers_on_one_address(f, true);
    std::string const bytes(2 * 16384, 'h');
    f.loop.on_network_thread([&] {
        f.t->add_piece(piece_index_t(0), std::span<char const>(bytes.data(), bytes.size()));
        // Read before the hash check ends and the piece fails.
        for (request_case const& k : cases)
        {
            SCOPED_TRACE(k.name);
            auto const queue = k.asked.outstanding_blocks();
            auto const entry = std::find(queue.begin(), queue.end(), k.block);
            ASSERT_NE(entry, queue.end());
            EXPECT_EQ(bool(entry->not_wanted), k.cancelled);
        }
    });
}

TEST(bt_peer_connection_transfer, a_block_arriving_while_the_files_are_deleted_is_not_written)
{
    test::bt_fixture f;
    allow_peers_on_one_address(f);
    test::raw_peer peer;
    // Made by the test, the connection is not one of the torrent's: deleting the files leaves it open.
    auto const c = f.connected_to(peer);
    peer.write(test::message("\x0e") + test::message("\x01"));
    piece_block const asked = first_request(f, c);
    f.loop.on_network_thread([&] { EXPECT_TRUE(f.t->delete_files({})); });
    std::int64_t const received = f.counter(aux::counters::num_incoming_piece);
    peer.write(piece_message(asked, block_length(asked)));
    ASSERT_TRUE(f.wait_for([&] { return f.counter(aux::counters::num_incoming_piece) == received + 1; }));
    f.loop.on_network_thread([&] {
        EXPECT_FALSE(c->is_disconnecting());
        EXPECT_FALSE(f.t->picker().is_downloaded(asked));
        EXPECT_EQ(f.counter(aux::counters::queued_write_bytes), 0);
    });
}

TEST(bt_peer_connection_transfer, a_piece_given_a_deadline_is_asked_for_first_and_read_back_once_it_arrives)
{
    test::bt_fixture f;
    allow_peers_on_one_address(f);
    {
        // Pieces are picked by priority from the first: no random start.
        settings_pack p;
        p.set_int(settings_pack::initial_picker_threshold, 0);
        f.apply(p);
    }
    test::raw_peer peer;
    unchoking_seed(f, peer, test::their_id);
    auto const piece_of = [](std::string const& m) { return int(std::uint8_t(m[4])); };

    // The first requests stay unanswered.
    std::vector<int> asked;
    for (int i = 0; i < 20 && asked.size() < 4; ++i)
    {
        std::string const m = peer.read_message();
        if (m.empty()) break;
        if (m[0] == '\x06') asked.push_back(piece_of(m));
    }
    ASSERT_EQ(asked.size(), 4u);
    int wanted = 0;
    while (std::find(asked.begin(), asked.end(), wanted) != asked.end()) ++wanted;
    f.loop.on_network_thread([&] { f.t->set_piece_deadline(piece_index_t(wanted), 0, alert_when_available); });

    // Those requests are cancelled; the peer rejects them, as a peer with the fast extension does,
    // and the next piece asked for is the one with the deadline.
    std::vector<int> cancelled;
    int first_asked_after = -1;
    for (int i = 0; i < 40 && first_asked_after < 0; ++i)
    {
        std::string const m = peer.read_message();
        if (m.empty()) break;
        if (m[0] == '\x08')
        {
            cancelled.push_back(piece_of(m));
            peer.write(test::message("\x10" + m.substr(1)));
        }
        if (m[0] == '\x06') first_asked_after = piece_of(m);
    }
    std::sort(asked.begin(), asked.end());
    std::sort(cancelled.begin(), cancelled.end());
    EXPECT_EQ(cancelled, asked);
    ASSERT_EQ(first_asked_after, wanted);
    piece_block const deadline_block{piece_index_t(wanted), 0};

    std::string const bytes(16384, 'd');
    peer.write(piece_message(deadline_block, bytes));
    std::string read_back;
    error_code read_error;
    ASSERT_TRUE(f.wait_for([&] {
        std::vector<alert*> all;
        f.ses().alerts().get_all(all);
        for (read_piece_alert const* a : test::alerts_of<read_piece_alert>(all))
        {
            EXPECT_EQ(a->piece, piece_index_t(wanted));
            read_error = a->error;
            read_back = a->buffer ? std::string(a->buffer.get(), std::size_t(a->size)) : std::string("none");
        }
        return !read_back.empty();
    }));
    EXPECT_FALSE(read_error) << read_error.message();
    EXPECT_TRUE(read_back == bytes);
}

TEST(bt_peer_connection_transfer, a_write_completing_after_its_connection_closed_settles_the_block)
{
    test::held_transfers writes(aux::file_fault_injector::transfer::write);
    test::bt_fixture f;
    allow_peers_on_one_address(f);
    test::raw_peer peer;
    auto c = unchoking_seed(f, peer, test::their_id);
    piece_block const asked = first_request(f, c);
    peer.write(piece_message(asked, block_length(asked)));
    ASSERT_TRUE(f.wait_for([&] { return f.t->picker().is_downloaded(asked); }));
    f.loop.on_network_thread([&] { f.t->flush_cache(); });
    for (int i = 0; i < 500 && writes.held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(writes.held(), 1);

    // The connection closes while its block is on the disk thread. Nothing else holds it: the
    // session lets go of a closed connection on its next tick, unless the pending write holds it.
    std::weak_ptr<aux::bt_peer_connection> const closed = c;
    f.loop.on_network_thread([&] {
        c->disconnect(errors::make_error_code(errors::timed_out), operation_t::bittorrent, disconnect_severity::normal);
        c.reset();
    });
    for (int i = 0; i < 150 && !closed.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(closed.expired());

    writes.release();
    EXPECT_TRUE(f.wait_for([&] { return f.t->picker().is_finished(asked); }));
    EXPECT_TRUE(f.wait_for([&] { return f.counter(aux::counters::queued_write_bytes) == 0; }));
    EXPECT_TRUE(f.wait_for([&] { return closed.expired(); }));
}

TEST(bt_peer_connection_transfer, a_failed_write_gives_its_piece_back_to_be_downloaded_again)
{
    test::bt_fixture f;
    allow_peers_on_one_address(f);
    test::failing_transfer const fault(aux::file_fault_injector::transfer::write, 1);
    test::raw_peer peer;
    auto const c = unchoking_seed(f, peer, test::their_id);
    piece_block const asked = first_request(f, c);
    peer.write(piece_message(asked, block_length(asked)));
    // The write fails when the block leaves the cache, which may be at once.
    ASSERT_TRUE(f.wait_for([&] { return fault.seen() == 1 || f.t->picker().is_downloaded(asked); }));
    f.loop.on_network_thread([&] { f.t->flush_cache(); });
    ASSERT_TRUE(f.wait_for([&] { return fault.seen() == 1; }));

    // The torrent stops with the error; the block is neither writing nor finished, so it is
    // downloaded again once the torrent resumes.
    EXPECT_TRUE(f.wait_for([&] { return f.t->error() == boost::system::errc::io_error; }));
    EXPECT_TRUE(f.wait_for([&] {
        if (!f.t->has_picker() || f.t->picker().is_downloaded(asked)) return false;
        // Restored, not left locked as a failed piece is until its data is cleared.
        aux::piece_picker::download_entry progress;
        f.t->picker().piece_info(asked.piece_index, progress);
        return progress.locked == 0;
    }));
    EXPECT_TRUE(f.wait_for([&] { return f.counter(aux::counters::queued_write_bytes) == 0; }));
}

// Once the host clears the error, the piece is asked for again, here of another peer, and passes.
TEST(bt_peer_connection_transfer, a_piece_whose_write_failed_is_downloaded_again_and_passes)
{
    test::bt_fixture f;
    allow_peers_on_one_address(f);
    test::failing_transfer const fault(aux::file_fault_injector::transfer::write, 1);
    test::raw_peer first;
    auto const c = unchoking_seed(f, first, test::their_id);
    piece_block const failed = first_request(f, c);
    first.write(piece_message(failed, block_length(failed)));
    ASSERT_TRUE(f.wait_for([&] { return fault.seen() == 1 || f.t->picker().is_downloaded(failed); }));
    f.loop.on_network_thread([&] { f.t->flush_cache(); });
    ASSERT_TRUE(f.wait_for([&] { return f.t->error() == boost::system::errc::io_error; }));
    ASSERT_TRUE(f.wait_for([&] { return f.t->has_picker() && !f.t->picker().is_downloaded(failed); }));
    f.loop.on_network_thread([&] {
        f.t->clear_error();
        f.t->resume();
    });

    // The second peer answers each request, at most one per piece, until it is asked for the block.
    test::raw_peer second;
    unchoking_seed(f, second, sha1_hash(std::string("-XX0001-secondpeer01").data()));
    bool served = false;
    for (int i = 0; i < 40 && !served; ++i)
    {
        std::string const m = second.read_message();
        if (m.empty()) break;
        if (m.size() != 13 || m[0] != '\x06') continue;
        piece_block const asked{piece_index_t(static_cast<int>(aux::read_u32(m.data() + 1))),
                                static_cast<int>(aux::read_u32(m.data() + 5) / 16384)};
        second.write(piece_message(asked, block_length(asked)));
        served = asked == failed;
    }
    EXPECT_TRUE(served);
    EXPECT_TRUE(f.wait_for([&] { return f.t->have_piece(failed.piece_index); }));
}

// The alerts of type T posted since the last look, each as `describe` tells it.
template <typename T, typename Describe>
std::vector<std::string> posted(test::bt_fixture& f, Describe describe)
{
    std::vector<std::string> out;
    f.loop.on_network_thread([&] {
        std::vector<alert*> all;
        f.ses().alerts().get_all(all);
        for (T const* a : test::alerts_of<T>(all)) out.push_back(describe(*a));
    });
    return out;
}

// A scripted seed of the default torrent, asked for its first block; log alerts are off.
struct one_block_asked
{
    test::bt_fixture f;
    test::raw_peer peer;
    std::shared_ptr<aux::bt_peer_connection> c;
    piece_block asked{};

    one_block_asked()
    {
        allow_peers_on_one_address(f);
        f.apply(test::quiet_settings_without_logs());
        c = unchoking_seed(f, peer, test::their_id);
        asked = first_request(f, c);
    }
};

TEST(bt_peer_connection_transfer, only_the_block_that_takes_the_disk_queue_over_its_limit_warns)
{
    test::held_transfers writes(aux::file_fault_injector::transfer::write);
    test::bt_fixture f;
    allow_peers_on_one_address(f);
    settings_pack p = test::quiet_settings_without_logs();
    // The first block alone is over the limit.
    p.set_int(settings_pack::max_queued_disk_bytes, 1);
    f.apply(p);
    test::raw_peer peer;
    auto const c = unchoking_seed(f, peer, test::their_id);
    ASSERT_TRUE(f.wait_for([&] { return c->download_queue().size() >= 2; }));
    std::vector<piece_block> asked;
    f.loop.on_network_thread([&] {
        for (auto const& b : c->download_queue()) asked.push_back(b.block);
    });
    // Both stay queued while the disk thread holds the writes.
    peer.write(piece_message(asked[0], block_length(asked[0])) + piece_message(asked[1], block_length(asked[1])));
    ASSERT_TRUE(f.wait_for([&] {
        return f.counter(aux::counters::queued_write_bytes) == block_length(asked[0]) + block_length(asked[1]);
    }));
    auto const describe = [](performance_alert const& a) { return std::to_string(int(a.warning_code)); };
    EXPECT_EQ(posted<performance_alert>(f, describe),
              std::vector<std::string>{std::to_string(int(performance_alert::too_high_disk_queue_limit))});
    // The disk's queue is full: the connection reads no more until it drains.
    EXPECT_EQ(f.counter(aux::counters::num_peers_down_disk), 1);
    writes.release();
    EXPECT_TRUE(f.wait_for([&] { return f.counter(aux::counters::num_peers_down_disk) == 0; }));
}

// What a received block sets off, in order: this connection's own accounts (the disk queue's
// back-pressure line, the queue's warning, the round trip) come before the block's CANCEL at the
// other peer that asked for it and the HAVEs and alert of the piece it completes.
TEST(bt_peer_connection_transfer, a_blocks_own_accounts_come_before_what_it_sets_off_at_other_peers)
{
    two_peers_in_end_game s;
    test::bt_fixture& f = s.f;
    piece_block const busy = s.busy;
    piece_block const single{busy.piece_index, 1 - busy.block_index};
    test::held_transfers writes(aux::file_fault_injector::transfer::write);
    settings_pack p;
    // The second block queued takes the disk over its limit.
    p.set_int(settings_pack::max_queued_disk_bytes, 16384 + 1);
    // The seeds stay once we have every piece too, to read what we send them.
    p.set_bool(settings_pack::close_redundant_connections, false);
    f.apply(p);

    // The first peer's other block waits on the disk, so the busy one finds the queue full.
    s.first.write(piece_message(single, 16384));
    ASSERT_TRUE(f.wait_for([&] { return f.counter(aux::counters::queued_write_bytes) == 16384; }));
    f.pop_alerts();
    s.first.write(piece_message(busy, 16384));
    ASSERT_TRUE(f.wait_for([&] { return f.counter(aux::counters::queued_write_bytes) == 2 * 16384; }));

    std::vector<std::string> seen;
    for (auto const& a : f.pop_alerts())
    {
        std::string what;
        if (a.type == performance_alert::alert_type) what = "performance warning";
        if (a.type == piece_finished_alert::alert_type) what = "piece finished";
        if (a.type == peer_log_alert::alert_type)
        {
            if (a.event == peer_log_event::DISK_BUFFER) what = a.log_line;
            if (a.event == peer_log_event::REQUEST_TIME) what = "REQUEST_TIME";
            if (a.direction == peer_log_alert::outgoing_message
                && (a.event == peer_log_event::CANCEL || a.event == peer_log_event::HAVE))
                what = a.log_line;
        }
        if (!what.empty()) seen.push_back(what);
    }
    std::string const cancel = "==> CANCEL [ piece: 0 s: " + std::to_string(busy.block_index * 16384)
                               + " l: 16384 b: " + std::to_string(busy.block_index) + " ]";
    EXPECT_EQ(seen, (std::vector<std::string>{"*** DISK_BUFFER [ exceeded disk buffer watermark ]",
                                              "performance warning", "REQUEST_TIME", cancel, "==> HAVE [ piece: 0 ]",
                                              "==> HAVE [ piece: 0 ]", "piece finished"}));

    // On the wire, the second peer is told it need not send the block, then both hear of the piece.
    std::string const have = "\x04" + test::u32(0);
    EXPECT_TRUE(read_until(s.second, block_message_body('\x08', busy)));
    EXPECT_TRUE(read_until(s.second, have));
    EXPECT_TRUE(read_until(s.first, have));
    writes.release();
}

TEST(bt_peer_connection_transfer, a_block_sent_again_after_it_was_written_is_unwanted_waste)
{
    one_block_asked s;
    test::bt_fixture& f = s.f;
    piece_block const asked = s.asked;
    s.peer.write(piece_message(asked, block_length(asked)));
    ASSERT_TRUE(f.wait_for([&] { return f.t->picker().is_downloaded(asked); }));
    auto const describe = [](unwanted_block_alert const& a) { return block_text({a.piece_index, a.block_index}); };
    EXPECT_TRUE(posted<unwanted_block_alert>(f, describe).empty());
    EXPECT_EQ(f.counter(aux::counters::recv_redundant_bytes), 0);

    // No longer asked for: reported when its header arrives, then dropped as a copy we did not want.
    s.peer.write(piece_message(asked, block_length(asked)));
    ASSERT_TRUE(f.wait_for([&] { return f.counter(aux::counters::recv_redundant_bytes) == block_length(asked); }));
    EXPECT_EQ(f.counter(aux::counters::waste_piece_cancelled), block_length(asked));
    EXPECT_EQ(posted<unwanted_block_alert>(f, describe), std::vector<std::string>{block_text(asked)});
    std::int64_t redundant = 0;
    f.loop.on_network_thread([&] { redundant = f.t->total_redundant_bytes(); });
    EXPECT_EQ(redundant, block_length(asked));
}

TEST(bt_peer_connection_transfer, a_block_arriving_once_the_torrent_is_complete_is_seed_waste)
{
    test::bt_fixture f{test::in_own_folder(test::ten_piece_torrent()), torrent_status::downloading};
    allow_peers_on_one_address(f);
    test::raw_peer peer;
    // Pieces 0 to 8 of 10 (05 FF 80): the peer is no seed, so it stays when we complete.
    auto const c = unchoking_seed(f, peer, test::their_id, test::message("\x05\xff\x80"));
    piece_block const asked = first_request(f, c);
    std::string const bytes(16384, 'x');
    f.loop.on_network_thread([&] {
        for (int p = 0; p < f.ti->num_pieces(); ++p)
            f.t->add_piece(piece_index_t(p),
                           std::span<char const>(bytes.data(), std::size_t(f.ti->piece_size(piece_index_t(p)))));
    });
    ASSERT_TRUE(f.wait_for([&] { return f.t->is_seed(); }));

    peer.write(piece_message(asked, block_length(asked)));
    EXPECT_TRUE(f.wait_for([&] { return f.counter(aux::counters::waste_piece_seed) == block_length(asked); }));
    EXPECT_EQ(f.counter(aux::counters::recv_redundant_bytes), block_length(asked));
}

TEST(bt_peer_connection_transfer, a_snubbed_peer_that_delivers_in_time_is_unsnubbed)
{
    one_block_asked s;
    test::bt_fixture& f = s.f;
    piece_block const asked = s.asked;
    f.loop.on_network_thread([&] { s.c->snub_peer(); });
    auto const describe = [](peer_unsnubbed_alert const& a) { return a.message(); };
    EXPECT_TRUE(posted<peer_unsnubbed_alert>(f, describe).empty());

    s.peer.write(piece_message(asked, block_length(asked)));
    EXPECT_TRUE(f.wait_for([&] { return !s.c->is_snubbed(); }));
    EXPECT_EQ(posted<peer_unsnubbed_alert>(f, describe).size(), 1u);
}

struct snub_case
{
    char const* name;
    std::shared_ptr<torrent_info> ti;
    // Snubbed before the peer unchokes, the connection has a single request when the snubs come.
    bool one_request;
    // The last two live requests time out, one per snub, when their pieces have no block left.
    bool times_out;
    // Blocks asked for elsewhere while a late one stays ours: only a connection with one request
    // gets one, so that it has two at most.
    int replacements;
};

TEST(bt_peer_connection_transfer, snubbing_times_out_the_last_request_only_when_its_piece_has_no_free_block)
{
    std::vector<snub_case> const cases{
        {"two requests, one block per piece", test::ten_piece_torrent(), false, true, 0},
        {"one request, one block per piece", test::ten_piece_torrent(), true, true, 1},
        {"blocks left in the piece", test::make_v1_torrent({{"a", 64 * 16384}}, 64 * 16384).ti, false, false, 0},
    };
    for (snub_case const& row : cases)
    {
        SCOPED_TRACE(row.name);
        test::bt_fixture f(true, row.ti);
        allow_peers_on_one_address(f);
        f.apply(test::quiet_settings_without_logs());
        test::raw_peer peer;
        std::shared_ptr<aux::bt_peer_connection> c;
        if (row.one_request)
        {
            c = f.dialled_by_torrent(peer, test::their_id);
            f.loop.on_network_thread([&] { c->snub_peer(); });
            peer.write(test::message("\x0e") + test::message("\x01"));
        }
        else
        {
            c = unchoking_seed(f, peer, test::their_id);
        }
        std::size_t const in_flight = row.one_request ? 1 : 2;
        ASSERT_TRUE(f.wait_for([&] { return c->download_queue().size() >= in_flight && c->request_queue().empty(); }));

        std::vector<piece_block> asked;
        std::vector<std::string> snubbed;
        std::vector<std::string> timed_out;
        f.loop.on_network_thread([&] {
            c->snub_peer();
            c->snub_peer();
            for (auto const& b : c->download_queue()) asked.push_back(b.block);
            std::vector<alert*> all;
            f.ses().alerts().get_all(all);
            for (auto const* a : test::alerts_of<peer_snubbed_alert>(all)) snubbed.push_back(a->message());
            for (auto const* a : test::alerts_of<block_timeout_alert>(all))
                timed_out.push_back(block_text({a->piece_index, a->block_index}));
        });
        EXPECT_EQ(snubbed.size(), 1u);
        ASSERT_GE(asked.size(), in_flight + std::size_t(row.replacements));
        std::vector<std::string> expected;
        if (row.times_out)
        {
            // With two requests the later one times out first; with one, its replacement second.
            expected = {block_text(asked.back()), block_text(asked[asked.size() - 2])};
            if (row.one_request) std::swap(expected[0], expected[1]);
        }
        EXPECT_EQ(timed_out, expected);

        f.loop.on_network_thread([&] {
            EXPECT_TRUE(c->is_snubbed());
            EXPECT_EQ(c->desired_queue_size(), 1);
            EXPECT_TRUE(c->request_queue().empty());
            for (std::size_t i = 0; i < asked.size(); ++i)
            {
                bool const late = row.times_out && i + 2 >= asked.size();
                EXPECT_EQ(bool(c->download_queue()[i].timed_out), late) << i;
                // A timed-out block is free for other peers; the others stay ours.
                EXPECT_EQ(f.t->picker().is_requested(asked[i]), !late) << i;
            }
        });
        EXPECT_EQ(f.counter(aux::counters::snubbed_piece_picks), row.replacements);
        if (row.replacements > 0)
        {
            // The replacement goes out at once, for a block of another piece.
            EXPECT_NE(asked[0].piece_index, asked[1].piece_index);
            for (piece_block const& b : asked)
                EXPECT_TRUE(read_until(peer, block_message_body('\x06', b, block_length(b))));
        }
    }
}

TEST(bt_peer_connection_transfer, a_block_in_flight_stays_asked_for_when_its_failed_piece_is_restored)
{
    two_peers_in_end_game s;
    test::bt_fixture& f = s.f;
    // The second peer sends its copy.
    piece_block const written = s.busy;
    piece_block const in_flight{written.piece_index, 1 - written.block_index};
    s.second.write(piece_message(written, 16384));
    ASSERT_TRUE(f.wait_for([&] { return f.t->picker().is_downloaded(written); }));

    // The piece fails while the first peer's copy of the other block is still on its way.
    f.loop.on_network_thread([&] { f.t->piece_failed(written.piece_index); });
    ASSERT_TRUE(f.wait_for([&] {
        aux::piece_picker::download_entry progress;
        f.t->picker().piece_info(written.piece_index, progress);
        return progress.locked == 0 && !f.t->picker().is_downloaded(written);
    }));
    f.loop.on_network_thread([&] {
        EXPECT_TRUE(f.t->picker().is_requested(in_flight));
        EXPECT_EQ(f.t->picker().get_downloaders(in_flight.piece_index)[std::size_t(in_flight.block_index)],
                  s.a->peer_info_struct());
        EXPECT_FALSE(f.t->picker().is_requested(written));
    });
}

// A scripted peer's side of a transfer on a thread of its own until destroyed: every REQUEST is
// answered with the block's bytes of `content`, for the torrent's first piece. The thread reads the
// socket itself, waiting at most 100 ms at a time for bytes, so that it can stop.
class block_server
{
public:
    block_server(test::raw_peer& peer, std::string const& content)
        : m_thread([this, &peer, &content] {
              tcp::socket& s = peer.socket;
              while (!m_stop)
              {
                  pollfd ready{s.native_handle(), POLLIN, 0};
                  if (::poll(&ready, 1, 100) <= 0) continue;
                  error_code ec;
                  unsigned char length[4];
                  boost::asio::read(s, boost::asio::buffer(length), ec);
                  std::string m((std::size_t(length[0]) << 24) | (std::size_t(length[1]) << 16)
                                    | (std::size_t(length[2]) << 8) | length[3],
                                '\0');
                  if (!ec) boost::asio::read(s, boost::asio::buffer(m), ec);
                  // Closed by the engine: nothing more to serve.
                  if (ec) return;
                  if (m.size() != 13 || m[0] != '\x06') continue;
                  auto const field = [&m](std::size_t at) {
                      auto const* p = reinterpret_cast<unsigned char const*>(m.data() + at);
                      return (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
                  };
                  std::size_t const start = field(5);
                  std::size_t const size = field(9);
                  if (field(1) != 0 || start + size > content.size()) continue;
                  std::string const reply =
                      test::message(m.substr(0, 9).replace(0, 1, "\x07") + content.substr(start, size));
                  boost::asio::write(s, boost::asio::buffer(reply), ec);
              }
          })
    {}
    ~block_server()
    {
        m_stop = true;
        m_thread.join();
    }
    block_server(block_server const&) = delete;
    block_server& operator=(block_server const&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Two scripted peers having the first piece of a torrent of two-block pieces, and that piece
// failing its check in end game: `a` is asked for both blocks, `b` for the busy one, x. b sends a
// corrupt x first, then chokes us and refuses the other block, y; a sends y. With one piece both
// are seeds; with more they are not, and stay connected once the first piece passes. End game is
// not strict: pieces nobody has do not keep b from asking for a busy block.
struct end_game_failure
{
    test::payload_torrent tor;
    test::bt_fixture f;
    test::raw_peer a_peer;
    test::raw_peer b_peer;
    std::shared_ptr<aux::bt_peer_connection> a;
    std::shared_ptr<aux::bt_peer_connection> b;

    explicit end_game_failure(int num_pieces = 1)
        : tor(test::make_v1_torrent({{"two", num_pieces * 2 * 16384}}, 2 * 16384)),
          f(test::in_own_folder(tor.ti), torrent_status::downloading)
    {
        allow_peers_on_one_address(f, true);
        // Counted alerts must not be crowded out by logs.
        settings_pack p = test::quiet_settings_without_logs();
        p.set_bool(settings_pack::strict_end_game_mode, false);
        f.apply(p);
    }

    std::string block(piece_block p) const { return tor.content.substr(std::size_t(p.block_index) * 16384, 16384); }

    void fail_the_piece()
    {
        // BITFIELD (05) with the first piece alone.
        std::string const first_piece = test::message("\x05\x80");
        a = unchoking_seed(f, a_peer, test::their_id, first_piece);
        ASSERT_TRUE(f.wait_for([&] { return a->download_queue().size() == 2; }));
        b = unchoking_seed(f, b_peer, sha1_hash(std::string("-XX0001-secondpeer01").data()), first_piece);
        piece_block const x = first_request(f, b);
        piece_block const y{x.piece_index, 1 - x.block_index};

        std::string bad = block(x);
        bad[0] = char(~bad[0]);
        b_peer.write(piece_message(x, bad));
        ASSERT_TRUE(f.wait_for([&] { return f.t->picker().is_downloaded(x); }));
        // b asks for y too, which a is still to send; then b chokes us (00000001 00) and refuses it.
        ASSERT_TRUE(read_until(b_peer, block_message_body('\x06', y)));
        b_peer.write(test::message(std::string(1, '\0')) + test::message(block_message_body('\x10', y)));
        ASSERT_TRUE(f.wait_for([&] { return b->has_peer_choked() && b->download_queue().empty(); }));

        ASSERT_TRUE(read_until(a_peer, block_message_body('\x08', x)));
        a_peer.write(test::message(block_message_body('\x10', x)) + piece_message(y, block(y)));

        ASSERT_TRUE(f.wait_for([&] { return f.counter(aux::counters::num_piece_failed) == 1; }));
        // Given back: no block is requested, written or finished, and neither connection has
        // anything queued.
        ASSERT_TRUE(f.wait_for([&] {
            aux::piece_picker::download_entry progress;
            f.t->picker().piece_info(x.piece_index, progress);
            return progress.locked == 0 && !f.t->picker().is_downloaded(x) && !f.t->picker().is_downloaded(y)
                   && a->download_queue().empty() && a->request_queue().empty();
        }));
        EXPECT_TRUE(a->endgame());
        // A choke ends end game: a choked connection picks nothing.
        EXPECT_FALSE(b->endgame());
    }

    // Waits up to 30 seconds for the first piece to pass: end game asks again only after 5 seconds
    // without a request.
    bool wait_for_the_pass()
    {
        for (int i = 0; i < 6; ++i)
            if (f.wait_for([&] { return f.t->have_piece(piece_index_t(0)); })) return true;
        return false;
    }
};

TEST(bt_peer_connection_transfer, a_piece_failing_in_end_game_is_requested_again_and_completes)
{
    end_game_failure s;
    s.fail_the_piece();
    block_server const a(s.a_peer, s.tor.content);
    EXPECT_TRUE(s.wait_for_the_pass());
    EXPECT_EQ(s.f.counter(aux::counters::num_piece_failed), 1);
    EXPECT_GE(s.f.counter(aux::counters::end_game_piece_picks), 1);
}

TEST(bt_peer_connection_transfer, smart_ban_bans_the_sender_of_a_corrupt_block_once_the_piece_passes)
{
    end_game_failure s;
    s.f.loop.on_network_thread([&] { s.f.t->add_extension(create_smart_ban_plugin(s.f.t->get_handle(), {})); });
    s.fail_the_piece();
    // Both sent part of the failed piece: neither is banned for it yet.
    s.f.loop.on_network_thread([&] {
        EXPECT_FALSE(s.a->peer_info_struct()->banned);
        EXPECT_FALSE(s.b->peer_info_struct()->banned);
    });

    // The entries outlive the connections, which close as the torrent completes.
    aux::torrent_peer const* a_entry = nullptr;
    aux::torrent_peer const* b_entry = nullptr;
    s.f.loop.on_network_thread([&] {
        a_entry = s.a->peer_info_struct();
        b_entry = s.b->peer_info_struct();
    });

    // b chokes us: a alone sends the piece again. Once it passes, b's block is read back and
    // found to differ.
    block_server const a(s.a_peer, s.tor.content);
    ASSERT_TRUE(s.wait_for_the_pass());
    EXPECT_TRUE(s.f.wait_for([&] { return b_entry->banned; }));
    s.f.loop.on_network_thread([&] { EXPECT_FALSE(a_entry->banned); });
}

TEST(bt_peer_connection_transfer, smart_ban_closes_the_banned_sender_and_leaves_the_innocent_one_connected)
{
    end_game_failure s{2};
    s.f.loop.on_network_thread([&] { s.f.t->add_extension(create_smart_ban_plugin(s.f.t->get_handle(), {})); });
    s.fail_the_piece();
    aux::torrent_peer const* b_entry = nullptr;
    s.f.loop.on_network_thread([&] { b_entry = s.b->peer_info_struct(); });
    auto const describe = [](peer_disconnected_alert const& a) {
        return print_endpoint(a.endpoint) + " " + a.error.message();
    };
    EXPECT_TRUE(posted<peer_disconnected_alert>(s.f, describe).empty());

    block_server const a(s.a_peer, s.tor.content);
    ASSERT_TRUE(s.wait_for_the_pass());
    // The second piece is still wanted, so nobody is dropped for completion: b goes for its block.
    ASSERT_TRUE(s.f.wait_for([&] { return s.b->is_disconnecting(); }));
    EXPECT_EQ(posted<peer_disconnected_alert>(s.f, describe),
              std::vector<std::string>{print_endpoint(s.b_peer.endpoint()) + " peer banned"});
    s.f.loop.on_network_thread([&] {
        EXPECT_TRUE(b_entry->banned);
        EXPECT_FALSE(s.a->is_disconnecting());
        EXPECT_FALSE(s.a->peer_info_struct()->banned);
    });
}

} // namespace
} // namespace quillon
