// A block that two scripted peers were asked for in end game, one of whom timed out on it, is
// written from the first copy; the second copy is waste, counted under the reason of the request
// it answers: end game for the other peer's request, timed out for the late peer's.
#include <algorithm>
#include <vector>

#include "peer/downloading_peers.hpp"
#include "quillon/aux/counters.hpp"
#include "support/settings_packs.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

struct waste_case
{
    char const* name;
    // Whether the peer that timed out sends its copy first.
    bool late_peer_first;
    // The counter that takes the second copy.
    int reason;
};

TEST(waste_reasons, the_second_copy_of_a_block_counts_under_the_reason_of_its_request)
{
    waste_case const cases[] = {
        {"the timed-out copy is written, the end-game copy wasted", true, aux::counters::waste_piece_end_game},
        {"the end-game copy is written, the timed-out copy wasted", false, aux::counters::waste_piece_timed_out},
    };
    int const reasons[] = {aux::counters::waste_piece_timed_out, aux::counters::waste_piece_cancelled,
                           aux::counters::waste_piece_unknown,   aux::counters::waste_piece_seed,
                           aux::counters::waste_piece_end_game,  aux::counters::waste_piece_closing};
    for (waste_case const& k : cases)
    {
        SCOPED_TRACE(k.name);
        // The first peer was asked for both blocks, one piece each; the second, in end game, for
        // one of them as well.
        test::two_peers_in_end_game s(test::two_block_torrent(16384));
        s.f.apply(test::quiet_settings_without_logs());
        piece_block const block = s.busy;
        // The first peer is too slow: each snub times out its last live request, whose piece has no
        // free block, until the shared block is one; only the second peer still has it requested.
        bool timed_out = false;
        s.f.loop.on_network_thread([&] {
            for (int i = 0; i < 3 && !timed_out; ++i)
            {
                auto const entry = std::find(s.a->download_queue().begin(), s.a->download_queue().end(), block);
                if (entry == s.a->download_queue().end()) break;
                timed_out = entry->timed_out;
                if (!timed_out) s.a->snub_peer();
            }
        });
        ASSERT_TRUE(timed_out);
        s.f.loop.on_network_thread([&] { EXPECT_EQ(s.f.t->picker().num_peers(block), 1); });

        test::raw_peer& first = k.late_peer_first ? s.first : s.second;
        test::raw_peer& second = k.late_peer_first ? s.second : s.first;
        first.write(test::piece_message(block, 16384));
        ASSERT_TRUE(s.f.wait_for([&] { return s.f.t->picker().is_downloaded(block); }));
        second.write(test::piece_message(block, 16384));
        ASSERT_TRUE(s.f.wait_for([&] { return s.f.counter(aux::counters::recv_redundant_bytes) == 16384; }));
        for (int reason : reasons) EXPECT_EQ(s.f.counter(reason), reason == k.reason ? 16384 : 0) << reason;
        std::int64_t redundant = 0;
        s.f.loop.on_network_thread([&] { redundant = s.f.t->total_redundant_bytes(); });
        EXPECT_EQ(redundant, 16384);
    }
}

} // namespace
} // namespace quillon
