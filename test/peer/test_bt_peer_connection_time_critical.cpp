// A connection's time-critical blocks: queued ahead of the others, moved ahead when already
// queued, sent first, timed like blocks already asked for, and when the torrent may add more.
#include <algorithm>
#include <string>
#include <vector>

#include "peer/choked_connection.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "support/raw_peer.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using aux::request_flags_t;
namespace request_flags = aux::request_flags;

using test::block_of;
using test::choked_connection;
using test::pieces_in;

TEST(bt_peer_connection_time_critical, time_critical_blocks_are_queued_and_sent_ahead_of_the_others)
{
    choked_connection s;
    s.f.loop.on_network_thread([&] {
        auto& c = *s.c;
        // With nothing outstanding, one time-critical block takes as long as one block more.
        time_duration const one_block_more = c.download_queue_time(16384);
        ASSERT_TRUE(c.add_request(block_of(0), {}));
        ASSERT_TRUE(c.add_request(block_of(1), {}));
        ASSERT_TRUE(c.add_request(block_of(2), request_flags::time_critical));
        EXPECT_EQ(c.download_queue_time(0), one_block_more);
        ASSERT_TRUE(c.add_request(block_of(3), request_flags::time_critical));
        EXPECT_EQ(pieces_in(c.request_queue()), (std::vector<int>{2, 3, 0, 1}));

        // A queued block joins the time-critical ones at their end; one already among them, or
        // not queued, does not move.
        EXPECT_TRUE(c.make_time_critical(block_of(1)));
        EXPECT_FALSE(c.make_time_critical(block_of(2)));
        EXPECT_FALSE(c.make_time_critical(block_of(7)));
        EXPECT_EQ(pieces_in(c.request_queue()), (std::vector<int>{2, 3, 1, 0}));

        // One busy block at a time, unless it is time-critical.
        ASSERT_TRUE(c.add_request(block_of(4), request_flags::busy));
        EXPECT_TRUE(c.add_request(block_of(5), request_flags::busy | request_flags::time_critical));
        EXPECT_FALSE(c.add_request(block_of(6), request_flags::busy));
        EXPECT_EQ(pieces_in(c.request_queue()), (std::vector<int>{2, 3, 1, 5, 0, 4}));
        EXPECT_EQ(c.desired_queue_size(), 4);
    });

    // Unchoked, the four time-critical blocks fill the desired queue of four and go out first.
    s.peer.write(test::message("\x01"));
    std::vector<int> requested;
    for (int i = 0; i < 10 && requested.size() < 4; ++i)
    {
        std::string const m = s.peer.read_message();
        if (m.empty()) break;
        if (m[0] == '\x06') requested.push_back(int(std::uint8_t(m[4])));
    }
    EXPECT_EQ(requested, (std::vector<int>{2, 3, 1, 5}));
    EXPECT_TRUE(s.f.wait_for([&] { return pieces_in(s.c->request_queue()) == std::vector<int>{0, 4}; }));
}

TEST(bt_peer_connection_time_critical, what_keeps_the_torrent_from_asking_for_time_critical_blocks)
{
    choked_connection s;
    bool choked_answer = true;
    s.f.loop.on_network_thread([&] { choked_answer = s.c->can_request_time_critical(); });
    EXPECT_FALSE(choked_answer);
    s.peer.write(test::message("\x01"));
    ASSERT_TRUE(s.f.wait_for([&] { return !s.c->has_peer_choked(); }));

    struct row
    {
        char const* name;
        void (*set)(aux::torrent&, aux::bt_peer_connection&, bool on);
    };
    row const rows[] = {
        {"upload mode", [](aux::torrent& t, aux::bt_peer_connection&, bool on) { t.set_upload_mode(on); }},
        {"peer on parole",
         [](aux::torrent&, aux::bt_peer_connection& c, bool on) { c.peer_info_struct()->on_parole = on ? 1 : 0; }},
        // Twice the desired size may be queued, not more.
        {"queues over twice the desired size",
         [](aux::torrent&, aux::bt_peer_connection& c, bool on) {
             if (!on)
             {
                 c.clear_request_queue();
                 return;
             }
             auto const queued = [&] { return int(c.request_queue().size() + c.download_queue().size()); };
             auto const in = [](std::vector<aux::requested_block> const& q, piece_block b) {
                 return std::find(q.begin(), q.end(), b) != q.end();
             };
             for (int p = 0; p < 10 && queued() <= 2 * c.desired_queue_size(); ++p)
             {
                 if (!in(c.request_queue(), block_of(p)) && !in(c.download_queue(), block_of(p)))
                     c.add_request(block_of(p), request_flags::time_critical);
             }
         }},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        bool before = false;
        bool during = true;
        bool after = false;
        s.f.loop.on_network_thread([&] {
            auto& c = *s.c;
            auto& t = *s.f.t;
            before = c.can_request_time_critical();
            r.set(t, c, true);
            during = c.can_request_time_critical();
            r.set(t, c, false);
            after = c.can_request_time_critical();
        });
        EXPECT_TRUE(before);
        EXPECT_FALSE(during);
        EXPECT_TRUE(after);
    }

    // A snubbed peer is asked for nothing that cannot wait.
    bool snubbed_answer = true;
    s.f.loop.on_network_thread([&] {
        s.c->snub_peer();
        snubbed_answer = s.c->can_request_time_critical();
    });
    EXPECT_FALSE(snubbed_answer);
}

} // namespace
} // namespace quillon
