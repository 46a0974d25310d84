// When a piece's outstanding blocks should all be in: the slowest queue of the peers they are asked
// of, and nothing when a block is not asked for, or asked of a peer that is gone.
#include <chrono>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "quillon/aux/piece_arrival.hpp"
#include "quillon/aux/piece_picker.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "support/connection_stub.hpp"
#include "torrent/picker_blocks.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using namespace std::chrono_literals;

// A connection whose queued requests take `queue_time` to arrive.
class queued_connection final : public test::connection_stub
{
public:
    explicit queued_connection(time_duration t) : queue_time(t) {}
    // The argument is ignored, so a stub reports the same time whatever amount is asked about.
    time_duration download_queue_time(int) const override { return queue_time; }
    time_duration queue_time;
};

aux::ipv4_peer peer_on_port(int port)
{
    // The port is the only thing that tells the peers of one case apart.
    return aux::ipv4_peer(aux::tcp_endpoint(boost::asio::ip::make_address("127.0.0.1"), std::uint16_t(port)), true, {});
}

TEST(piece_arrival, the_slowest_peer_asked_decides_and_a_block_not_asked_for_leaves_it_open)
{
    enum block_state
    {
        free,
        asked_of_a,
        asked_of_b,
        asked_of_gone,
        written,
    };
    struct arrival_case
    {
        char const* name;
        block_state blocks[4];
        std::optional<time_duration> expected;
    };
    // The two connections take 300 ms and 800 ms, so a piece waiting on both is expected after 800
    // ms, the larger, not after 1100 ms. Blocks already written add nothing, and with no block
    // outstanding there is no time to give.
    arrival_case const cases[] = {
        {"asked of two peers", {written, asked_of_a, asked_of_b, asked_of_a}, 800ms},
        {"asked of one peer", {asked_of_a, asked_of_a, written, written}, 300ms},
        {"a block waits to be picked", {written, asked_of_a, free, asked_of_b}, std::nullopt},
        {"a peer asked is not connected", {asked_of_gone, asked_of_a, written, written}, std::nullopt},
        {"every block in", {written, written, written, written}, std::nullopt},
        {"nothing asked for", {free, free, free, free}, std::nullopt},
    };
    for (arrival_case const& k : cases)
    {
        SCOPED_TRACE(k.name);
        queued_connection fast(300ms);
        queued_connection slow(800ms);
        aux::ipv4_peer a = peer_on_port(1);
        aux::ipv4_peer b = peer_on_port(2);
        // This peer is left without a connection, which is what makes it count as gone.
        aux::ipv4_peer gone = peer_on_port(3);
        a.connection = &fast;
        b.connection = &slow;
        // One piece of four blocks.
        aux::piece_picker picker(4 * 16 * test::kib, 4 * 16 * test::kib);
        for (int i = 0; i < 4; ++i)
        {
            // A written block also falls through to the gone peer. The first two cases still
            // expect a time, so they show that a block's peer no longer matters once the block has
            // arrived.
            aux::torrent_peer* const asker = k.blocks[i] == asked_of_a   ? static_cast<aux::torrent_peer*>(&a)
                                             : k.blocks[i] == asked_of_b ? &b
                                                                         : &gone;
            // A free block must stay unknown to the picker, so it is skipped before any request is
            // recorded.
            if (k.blocks[i] == free) continue;
            // A written block is requested first and then moved on to writing, the route a real
            // download takes.
            ASSERT_TRUE(picker.mark_as_downloading(test::blk(0, i), asker));
            if (k.blocks[i] == written) picker.mark_as_writing(test::blk(0, i), asker);
        }
        EXPECT_EQ(aux::time_until_piece_arrives(picker, piece_index_t(0)), k.expected);
    }
}

} // namespace
} // namespace quillon
