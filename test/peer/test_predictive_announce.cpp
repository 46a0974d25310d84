// A piece expected to complete soon is announced before its last block arrives, and what its
// announcement brings in is served once it completes; with the setting off nothing is announced early.
#include <string>

#include "peer/downloading_peers.hpp"
#include "peer/seeding_peer.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(predictive_announce, a_piece_due_within_the_setting_is_announced_before_its_last_block)
{
    struct announce_case
    {
        char const* name;
        int within_ms;
    };
    // Far longer than any queue of a few blocks takes, even at the slowest rate assumed.
    announce_case const cases[] = {{"off", 0}, {"on", 2000000}};
    for (announce_case const& k : cases)
    {
        SCOPED_TRACE(k.name);
        // One piece of two blocks, both asked of the seed at once.
        test::bt_fixture f(true, test::two_block_torrent(16384 * 2));
        test::allow_peers_on_one_address(f);
        settings_pack p;
        p.set_int(settings_pack::predictive_piece_announce, k.within_ms);
        f.apply(p);
        test::raw_peer seed;
        auto const a = test::unchoking_seed(f, seed, test::their_id);
        ASSERT_TRUE(f.wait_for([&] { return a->download_queue().size() == 2; }));
        test::raw_peer bystander;
        f.dialled_by_torrent(bystander, sha1_hash(std::string("-XX0001-bystander001").data()));

        piece_block const first = a->download_queue().front().block;
        piece_block const last{first.piece_index, 1 - first.block_index};
        seed.write(test::piece_message(first, 16384));
        ASSERT_TRUE(f.wait_for([&] { return f.t->picker().is_downloaded(first); }));
        bool announced = false;
        f.loop.on_network_thread([&] { announced = f.t->is_predictive_piece(first.piece_index); });
        std::string const have = test::have_message(static_cast<int>(first.piece_index)).substr(4);
        if (k.within_ms == 0)
        {
            EXPECT_FALSE(announced);
            seed.write(test::piece_message(last, 16384));
            EXPECT_EQ(test::next_message(bystander, test::id_have), have);
            continue;
        }
        ASSERT_TRUE(announced);
        EXPECT_EQ(test::next_message(bystander, test::id_have), have);

        // The bystander asks for the announced piece; the request waits for the piece and is served.
        bystander.write(test::message("\x02"));
        ASSERT_FALSE(test::next_message(bystander, test::id_unchoke).empty());
        bystander.write(test::request_message(static_cast<int>(first.piece_index), first.block_index * 16384, 16384));
        seed.write(test::piece_message(last, 16384));
        std::string const piece = test::next_message(bystander, test::id_piece);
        ASSERT_EQ(piece.size(), 9u + 16384u);
        EXPECT_EQ(piece.substr(9), std::string(16384, 'x'));
        EXPECT_TRUE(f.wait_for([&] { return !f.t->is_predictive_piece(first.piece_index); }));
    }
}

} // namespace
} // namespace quillon
