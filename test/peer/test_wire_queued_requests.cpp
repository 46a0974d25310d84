// A scripted fast-extension peer on 127.0.0.1 whose requests wait in our upload queue (reads held
// back by a send-buffer watermark of 0): cancelling one answers REJECT_REQUEST, and choking the
// peer sends CHOKE, then REJECT_REQUEST for each request outside its allowed-fast set, whose
// requests are still served. Once the torrent's files are being deleted, the queue is rejected.
#include <algorithm>
#include <string>
#include <vector>

#include "peer/end_mark.hpp"
#include "peer/seeding_peer.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/hex.hpp"
#include "quillon/session_handle.hpp"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

using namespace std::string_literals;

constexpr char id_allowed_fast = 17;

std::string cancel_message(int piece, int start, int length)
{
    return message("\x08" + u32(std::uint32_t(piece)) + u32(std::uint32_t(start)) + u32(std::uint32_t(length)));
}

// REJECT_REQUEST for a whole 16 KiB block, as read back (id and body).
std::string reject(int piece) { return "\x10" + u32(std::uint32_t(piece)) + u32(0) + u32(16384); }

// No disk read starts while the watermark is 0; the defaults start them again at the next tick.
void hold_reads(bt_fixture& f, bool hold)
{
    settings_pack p;
    p.set_int(settings_pack::send_buffer_watermark, hold ? 0 : 500 * 1024);
    p.set_int(settings_pack::send_buffer_low_watermark, hold ? 0 : 10 * 1024);
    p.set_int(settings_pack::send_buffer_watermark_factor, hold ? 0 : 50);
    f.apply(p);
}

struct queued_requests : ::testing::Test
{
    payload_torrent const tor = make_v1_torrent({{"a", 13 * 16384}}, 16384);
    seeding_torrent s{tor, {}};
    raw_peer peer;
    std::shared_ptr<aux::bt_peer_connection> c;
    // The pieces the peer may request while we choke it.
    std::vector<int> allowed_fast;

    // Dialled, INTERESTED said, unchoked, reads held.
    void SetUp() override
    {
        hold_reads(s.f, true);
        c = s.dial(peer);
        peer.write(message("\x02"));
        // The grants answer INTERESTED, then the UNCHOKE it brings (one may have come before,
        // since a seed unchokes at once).
        for (int i = 0; i < 40; ++i)
        {
            std::string const m = peer.read_message();
            if (m.empty() || (m[0] == id_unchoke && !allowed_fast.empty())) break;
            if (m[0] == id_allowed_fast && m.size() == 5)
                allowed_fast.push_back(int(std::uint8_t(m[3])) << 8 | int(std::uint8_t(m[4])));
        }
        ASSERT_TRUE(c);
        ASSERT_TRUE(s.f.wait_for([&] { return !c->is_choked(); }));
    }

    void request(std::vector<int> const& pieces)
    {
        std::string bytes;
        for (int piece : pieces) bytes += request_message(piece, 0, 16384);
        peer.write(bytes);
        ASSERT_TRUE(s.f.wait_for([&] { return c->upload_queue_size() == int(pieces.size()); }));
    }

    // Reads resume; the block of `piece` arrives.
    void expect_served(int piece)
    {
        hold_reads(s.f, false);
        std::string const m = next_message(peer, id_piece);
        ASSERT_GE(m.size(), 9u);
        EXPECT_EQ(hex(m.substr(1, 8)), hex(u32(std::uint32_t(piece)) + u32(0)));
        EXPECT_EQ(m.substr(9), s.expected(piece, 16384));
    }
};

TEST_F(queued_requests, a_cancelled_request_that_waits_is_rejected_and_one_never_made_is_ignored)
{
    request({1, 2});
    // Piece 5 was never requested: logged, nothing sent.
    peer.write(cancel_message(2, 0, 16384) + cancel_message(5, 0, 16384));
    ASSERT_TRUE(s.f.wait_for([&] { return c->upload_queue_size() == 1; }));
    s.f.loop.on_network_thread([&] { write_end_mark(*c); });
    EXPECT_EQ(messages_until_end_mark(peer), std::vector<std::string>{reject(2)});
    expect_served(1);
    EXPECT_FALSE(c->is_disconnecting());
}

TEST_F(queued_requests, choking_rejects_the_waiting_requests_outside_the_allowed_fast_set_after_the_choke)
{
    ASSERT_FALSE(allowed_fast.empty());
    int const fast = allowed_fast.front();
    std::vector<int> others;
    for (int piece = 0; piece < 13 && others.size() < 2; ++piece)
        if (std::find(allowed_fast.begin(), allowed_fast.end(), piece) == allowed_fast.end()) others.push_back(piece);
    ASSERT_EQ(others.size(), 2u);

    request({others[0], fast, others[1]});
    s.f.loop.on_network_thread([&] {
        c->choke_this_peer();
        write_end_mark(*c);
    });
    // CHOKE 00000001 00, then the two rejects in the order requested.
    EXPECT_EQ(messages_until_end_mark(peer), (std::vector<std::string>{"\x00"s, reject(others[0]), reject(others[1])}));
    EXPECT_TRUE(s.f.wait_for([&] { return c->upload_queue_size() == 1; }));
    // The allowed-fast request is served though we choke the peer.
    expect_served(fast);
    EXPECT_FALSE(c->is_disconnecting());
}

TEST_F(queued_requests, once_the_files_are_being_deleted_every_waiting_request_is_rejected_in_order)
{
    std::int64_t const serving = s.f.counter(aux::counters::num_peers_up_requests);
    request({3, 1, 2});
    EXPECT_EQ(s.f.counter(aux::counters::num_peers_up_requests), serving + 1);
    s.f.pop_alerts();
    s.f.loop.on_network_thread([&] {
        ASSERT_TRUE(s.f.t->delete_files(session_handle::delete_files));
        // Whatever asks for reads next finds the queue refused.
        c->fill_send_buffer();
    });
    std::vector<std::string> lines;
    for (auto const& a : s.f.pop_alerts())
    {
        if (a.event == peer_log_event::SEND_BUFFER_WATERMARK) lines.push_back(a.log_line.substr(0, 25));
        if (a.event == peer_log_event::TORRENT_ABORTED
            || (a.event == peer_log_event::REJECT && a.direction == peer_log_alert::outgoing_message))
            lines.push_back(a.log_line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{">>> SEND_BUFFER_WATERMARK", "*** TORRENT_ABORTED [  ]",
                                               "==> REJECT [ piece: 3 | s: 0 | l: 16384 ]",
                                               "==> REJECT [ piece: 1 | s: 0 | l: 16384 ]",
                                               "==> REJECT [ piece: 2 | s: 0 | l: 16384 ]"}));
    EXPECT_EQ(c->upload_queue_size(), 0);
    EXPECT_EQ(s.f.counter(aux::counters::num_peers_up_requests), serving);
}

} // namespace
} // namespace quillon::test
