// A torrent in seed mode hashes at most three pieces at a time for one connection: a flood of
// requests for unverified pieces waits behind the three hashes in flight, while a request for a
// piece verified before is served meanwhile, also one that a cancelled waiting request moved up.
#include <algorithm>
#include <string>
#include <vector>

#include "disk/held_transfers.hpp"
#include "peer/seeding_peer.hpp"
#include "support/settings_packs.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(seed_mode_hash_limit, no_more_than_three_pieces_are_hashed_at_once_and_verified_pieces_are_served_meanwhile)
{
    test::payload_torrent const tor = test::make_v1_torrent({{"a", 8 * 16384}}, 16384);
    test::seeding_torrent s(tor, torrent_flags::seed_mode);
    s.f.apply(test::quiet_settings_without_logs());
    test::raw_peer peer;
    auto const c = s.dial_unchoked(peer);
    // Piece 7 is hashed and served once; later requests for it need no hash.
    EXPECT_EQ(s.fetch(peer, 7, 16384), s.expected(7, 16384));
    ASSERT_TRUE(s.f.wait_for([&] { return s.f.t->num_verified() == 1; }));

    // The disk holds the bytes of pieces 0 to 3 (the single file starts at offset 0).
    test::held_transfers reads(aux::file_fault_injector::transfer::read, 0, 4 * 16384);
    int const asked[] = {0, 1, 2, 3, 4, 5, 7};
    std::string requests;
    for (int piece : asked) requests += test::request_message(piece, 0, 16384);
    std::int64_t const before = s.f.counter(aux::counters::piece_requests);
    peer.write(requests);
    ASSERT_TRUE(s.f.wait_for(
        [&] { return s.f.counter(aux::counters::piece_requests) == before + std::int64_t(std::size(asked)); }));

    // Piece 7 comes first, while the pieces behind the three hashes in flight wait.
    std::string const first = test::next_message(peer, test::id_piece);
    ASSERT_GE(first.size(), 9u);
    EXPECT_EQ(first.substr(1, 8), test::u32(7) + test::u32(0));
    EXPECT_EQ(first.substr(9), s.expected(7, 16384));
    s.f.loop.on_network_thread([&] {
        // Hashing: being verified and not yet passed.
        std::vector<int> hashing;
        for (piece_index_t p(0); p < piece_index_t(tor.num_pieces()); ++p)
            if (s.f.t->is_verifying(p) && s.f.t->seed_mode_needs_hash(p)) hashing.push_back(static_cast<int>(p));
        EXPECT_EQ(hashing, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(c->upload_queue_size(), 6);
        EXPECT_EQ(s.f.t->num_verified(), 1);
    });

    reads.release();
    std::vector<int> served;
    for (std::size_t i = 0; i + 1 < std::size(asked); ++i)
    {
        std::string const m = test::next_message(peer, test::id_piece);
        if (m.size() < 9) break;
        int const piece = int(static_cast<unsigned char>(m[4]));
        EXPECT_EQ(m.substr(9), s.expected(piece, 16384)) << piece;
        served.push_back(piece);
    }
    std::sort(served.begin(), served.end());
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(s.f.wait_for([&] { return s.f.t->num_verified() == 7 && !c->is_disconnecting(); }));
}

TEST(seed_mode_hash_limit, a_request_behind_a_cancelled_waiting_one_is_served_while_the_hashes_run)
{
    test::payload_torrent const tor = test::make_v1_torrent({{"a", 8 * 16384}}, 16384);
    test::seeding_torrent s(tor, torrent_flags::seed_mode);
    settings_pack p = test::quiet_settings_without_logs();
    // One block read at a time: a request waits in the queue until the block before it was sent.
    p.set_int(settings_pack::send_buffer_low_watermark, 1);
    p.set_int(settings_pack::send_buffer_watermark, 1);
    s.f.apply(p);
    test::raw_peer peer;
    auto const c = s.dial_unchoked(peer);
    EXPECT_EQ(s.fetch(peer, 6, 16384), s.expected(6, 16384));
    EXPECT_EQ(s.fetch(peer, 7, 16384), s.expected(7, 16384));
    ASSERT_TRUE(s.f.wait_for([&] { return s.f.t->num_verified() == 2; }));

    // Pieces 0 to 2 are hashed until the end, piece 3 waits for a hash, 7 is read while 6 waits
    // behind it, and the cancel of 3 moves 6 up among the waiting requests.
    test::held_transfers hashes(aux::file_fault_injector::transfer::read, 0, 4 * 16384);
    std::string messages;
    for (int piece : {0, 1, 2, 3, 7, 6}) messages += test::request_message(piece, 0, 16384);
    messages += test::cancel_message(3, 0, 16384);
    peer.write(messages);

    for (int const piece : {7, 6})
    {
        std::string const m = test::next_message(peer, test::id_piece);
        ASSERT_GE(m.size(), 9u) << piece;
        EXPECT_EQ(m.substr(1, 8), test::u32(std::uint32_t(piece)) + test::u32(0));
        EXPECT_EQ(m.substr(9), s.expected(piece, 16384));
    }
    s.f.loop.on_network_thread([&] {
        EXPECT_EQ(s.f.t->num_verified(), 2);
        EXPECT_EQ(c->upload_queue_size(), 3);
    });
    hashes.release();
    std::vector<int> served;
    for (int i = 0; i < 3; ++i)
    {
        std::string const m = test::next_message(peer, test::id_piece);
        if (m.size() < 9) break;
        served.push_back(int(static_cast<unsigned char>(m[4])));
    }
    std::sort(served.begin(), served.end());
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
}

} // namespace
} // namespace quillon
