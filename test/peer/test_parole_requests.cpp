// The blocks of a peer on parole: one it rejects stays its own and is asked for again, while
// cancelling everything gives every queued block back, on parole or not.
#include <string>
#include <vector>

#include "peer/choked_connection.hpp"
#include "peer/downloading_peers.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/piece_picker.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "support/raw_peer.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using test::block_of;
using test::pieces_in;

// The peer chokes us, and its entry is on parole or not.
struct parole_connection : test::choked_connection
{
    explicit parole_connection(bool parole)
    {
        f.loop.on_network_thread([&] { c->peer_info_struct()->on_parole = parole ? 1 : 0; });
    }
};

TEST(parole_requests, a_rejected_block_stays_with_a_peer_on_parole_and_is_asked_for_again)
{
    struct row
    {
        bool parole;
        std::vector<int> asked_after;
        bool still_requested;
    } const rows[] = {{true, {1, 0}, true}, {false, {1}, false}};
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.parole);
        parole_connection s(r.parole);
        s.f.loop.on_network_thread([&] {
            ASSERT_TRUE(s.c->add_request(block_of(0), {}));
            ASSERT_TRUE(s.c->add_request(block_of(1), {}));
            s.c->send_block_requests();
        });
        ASSERT_TRUE(test::read_until(s.peer, test::block_message_body('\x06', block_of(1))));

        s.peer.write(test::message(test::block_message_body('\x10', block_of(0))));
        EXPECT_TRUE(s.f.wait_for(
            [&] { return pieces_in(s.c->download_queue()) == r.asked_after && s.c->request_queue().empty(); }));
        bool requested = !r.still_requested;
        s.f.loop.on_network_thread([&] { requested = s.f.t->picker().is_requested(block_of(0)); });
        EXPECT_EQ(requested, r.still_requested);
        if (r.parole)
        {
            EXPECT_TRUE(test::read_until(s.peer, test::block_message_body('\x06', block_of(0))));
        }
    }
}

TEST(parole_requests, cancelling_every_request_gives_the_queued_blocks_back_on_parole_too)
{
    for (bool parole : {true, false})
    {
        SCOPED_TRACE(parole);
        parole_connection s(parole);
        s.f.loop.on_network_thread([&] {
            auto& c = *s.c;
            ASSERT_TRUE(c.add_request(block_of(0), {}));
            ASSERT_TRUE(c.add_request(block_of(1), aux::request_flags::time_critical));
            ASSERT_TRUE(c.add_request(block_of(2), {}));
            c.cancel_all_requests();
            EXPECT_TRUE(c.request_queue().empty());
            // No time-critical prefix is left: a new time-critical block goes first.
            ASSERT_TRUE(c.add_request(block_of(3), {}));
            ASSERT_TRUE(c.add_request(block_of(4), aux::request_flags::time_critical));
            EXPECT_EQ(pieces_in(c.request_queue()), (std::vector<int>{4, 3}));
            for (int piece : {0, 1, 2}) EXPECT_FALSE(s.f.t->picker().is_requested(block_of(piece))) << piece;
        });
    }
}

} // namespace
} // namespace quillon
