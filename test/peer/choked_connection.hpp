// A connection to a scripted peer that has every piece and chokes us: nothing is picked for it, so
// the test alone fills its request queue; with the helpers that name and list its blocks.
#pragma once

#include <memory>
#include <vector>

#include "peer/bt_fixture.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "support/raw_peer.hpp"

#include <gtest/gtest.h>

namespace quillon::test {

// Block 0 of a piece of the ten-piece torrent.
inline piece_block block_of(int piece) { return {piece_index_t(piece), 0}; }

inline std::vector<int> pieces_in(std::vector<aux::requested_block> const& queue)
{
    std::vector<int> out;
    for (auto const& r : queue) out.push_back(static_cast<int>(r.block.piece_index));
    return out;
}

struct choked_connection
{
    choked_connection()
    {
        c = f.connected_to(peer);
        peer.write(message("\x0e"));
        EXPECT_TRUE(f.wait_for([&] { return c->is_interesting(); }));
    }

    bt_fixture f;
    raw_peer peer;
    std::shared_ptr<aux::bt_peer_connection> c;
};

} // namespace quillon::test
