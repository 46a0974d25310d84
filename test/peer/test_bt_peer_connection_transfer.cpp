// Two engines moving a torrent over loopback: one seeds from files in a temporary folder, the other
// connects to it and downloads into an empty folder. The test accepts the connection for the
// seeder and hands it over as an incoming connection. Then a scripted peer's block.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "disk/failing_transfer.hpp"
#include "peer/bt_fixture.hpp"
#include "support/alert_helpers.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/generate_peer_id.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/progress_alerts.hpp"
#include "quillon/torrent_alerts.hpp"
#include "support/raw_peer.hpp"
#include "support/temp_folder.hpp"
#include "torrent/checking_session.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using boost::asio::ip::tcp;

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
        EXPECT_TRUE(test::read_file(tor.path_in(leecher.dir.path(), f)) == tor.file_content(f)) << f;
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
            reports.push_back(std::to_string(static_cast<int>(b->piece_index)) + "/" + std::to_string(b->block_index));
        }
        return !reports.empty();
    }));
    EXPECT_EQ(reports, std::vector<std::string>{std::to_string(static_cast<int>(asked.piece_index)) + "/0"});
}

// One piece of two blocks, so that a single peer can have every block requested.
std::shared_ptr<torrent_info> two_block_torrent()
{
    std::string const info = test::dict({{"length", test::num(2 * 16384)},
                                         {"name", test::str("two")},
                                         {"piece length", test::num(2 * 16384)},
                                         {"pieces", test::str(std::string(20, 'h'))}});
    error_code ec;
    std::shared_ptr<torrent_info> ti = test::parse(info, ec);
    EXPECT_FALSE(ec) << ec.message();
    return ti;
}

// The torrent dials the scripted peer as it dials the peers it finds, so the connection is one of
// the torrent's own; the peer has everything and unchokes at once.
std::shared_ptr<aux::bt_peer_connection> unchoking_seed(test::bt_fixture& f, test::raw_peer& peer, sha1_hash const& pid)
{
    std::shared_ptr<aux::bt_peer_connection> c;
    f.loop.on_network_thread([&] {
        aux::torrent_peer* const entry = f.t->add_peer(peer.endpoint(), peer_info::tracker, {});
        if (entry != nullptr && f.t->connect_to_peer(entry))
            c = std::dynamic_pointer_cast<aux::bt_peer_connection>(entry->connection->shared_connection());
    });
    EXPECT_TRUE(c);
    EXPECT_TRUE(peer.accept());
    peer.read(68);
    peer.write(test::handshake_from_them(f.info_hash(), 0x05, pid));
    peer.read_message(); // extension handshake
    peer.read(5);        // HAVE_NONE
    peer.write(test::message("\x0e") + test::message("\x01"));
    return c;
}

// Several scripted peers from 127.0.0.1, over TCP only.
void allow_peers_on_one_address(test::bt_fixture& f)
{
    settings_pack p;
    p.set_bool(settings_pack::allow_multiple_connections_per_ip, true);
    p.set_bool(settings_pack::enable_outgoing_utp, false);
    p.set_bool(settings_pack::disable_hash_checks, true);
    f.apply(p);
}

// The first block the connection asks for.
piece_block first_request(test::bt_fixture& f, std::shared_ptr<aux::bt_peer_connection> const& c)
{
    piece_block asked{};
    EXPECT_TRUE(f.wait_for([&] {
        if (c->download_queue().empty()) return false;
        asked = c->download_queue().front().block;
        return true;
    }));
    return asked;
}

std::string piece_message(piece_block b, int length)
{
    return test::message("\x07" + test::u32(std::uint32_t(static_cast<int>(b.piece_index)))
                         + test::u32(std::uint32_t(b.block_index * 16384)) + std::string(std::size_t(length), 'x'));
}

int block_length(piece_block b) { return static_cast<int>(b.piece_index) == 9 ? 1000 : 16384; }

TEST(bt_peer_connection_transfer, in_end_game_the_first_copy_of_a_block_cancels_the_other_request)
{
    test::bt_fixture f(true, two_block_torrent());
    allow_peers_on_one_address(f);
    // The first peer is asked for both blocks.
    test::raw_peer first;
    auto const a = unchoking_seed(f, first, test::their_id);
    ASSERT_TRUE(f.wait_for([&] { return a->download_queue().size() == 2; }));

    // Nothing is left unrequested: the second peer is asked for a busy block.
    test::raw_peer second;
    auto const b = unchoking_seed(f, second, sha1_hash(std::string("-XX0001-secondpeer01").data()));
    piece_block const busy = first_request(f, b);
    EXPECT_TRUE(b->download_queue().front().busy);
    EXPECT_TRUE(b->endgame());
    second.write(piece_message(busy, 16384));

    // The first peer is told it need not send that block any more: 0000000D 08 <piece, begin, length>.
    std::string const cancel =
        "\x08" + test::u32(0) + test::u32(std::uint32_t(busy.block_index * 16384)) + test::u32(16384);
    bool cancelled = false;
    for (int i = 0; i < 10 && !cancelled; ++i)
    {
        std::string const m = first.read_message();
        if (m.empty()) break;
        cancelled = m == cancel;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(f.wait_for([&] {
        auto const still_asked = std::find(a->download_queue().begin(), a->download_queue().end(), busy);
        return still_asked != a->download_queue().end() && still_asked->not_wanted;
    }));
}

// Holds every positional write on its disk thread until released (at most 10 seconds).
class held_writes final : public aux::file_fault_injector
{
public:
    held_writes() : m_previous(aux::set_file_fault_injector(this)) {}
    ~held_writes() override
    {
        release();
        aux::set_file_fault_injector(m_previous);
    }
    held_writes(held_writes const&) = delete;
    held_writes& operator=(held_writes const&) = delete;

    error_code before(transfer what, int, std::int64_t, std::size_t) override
    {
        if (what != transfer::write) return {};
        std::unique_lock lock(m_mutex);
        ++m_held;
        m_released_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_released; });
        return {};
    }
    int held()
    {
        std::lock_guard lock(m_mutex);
        return m_held;
    }
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_released_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_released_cv;
    int m_held = 0;
    bool m_released = false;
    aux::file_fault_injector* const m_previous;
};

TEST(bt_peer_connection_transfer, a_write_completing_after_its_connection_closed_settles_the_block)
{
    held_writes writes;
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

} // namespace
} // namespace quillon
