// A super-seeding torrent against scripted peers on 127.0.0.1: our pieces are hidden behind
// HAVE_NONE, each peer is offered two pieces no other peer is offered, only those are served, and
// an offer moves on when the peer (or, strictly, another peer) announces the piece.
#include <set>
#include <string>

#include "peer/seeding_peer.hpp"
#include "quillon/aux/torrent.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// The piece of a HAVE message; -1 for anything else.
int have_piece(std::string const& m)
{
    if (m.size() != 5 || m[0] != test::id_have) return -1;
    auto const* p = reinterpret_cast<unsigned char const*>(m.data() + 1);
    return int((std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3]);
}

// The two offers a newly dialled peer gets after HAVE_NONE.
std::set<int> offers(test::raw_peer& peer)
{
    EXPECT_EQ(test::next_message(peer, test::id_have_none), "\x0f");
    std::set<int> out;
    for (int i = 0; i < 2; ++i) out.insert(have_piece(test::next_message(peer, test::id_have)));
    return out;
}

test::payload_torrent const four_pieces = test::make_v1_torrent({{"a", 4 * 16384}}, 16384);

TEST(bt_peer_connection_super_seeding, a_peer_is_offered_two_pieces_and_may_request_only_those)
{
    test::seeding_torrent s(four_pieces, torrent_flags::super_seeding);
    test::raw_peer peer;
    auto const c = s.dial(peer);
    std::set<int> const offered = offers(peer);
    ASSERT_EQ(offered.size(), 2u);
    int const a = *offered.begin();
    int const b = *offered.rbegin();
    EXPECT_GE(a, 0);
    EXPECT_TRUE(
        s.f.wait_for([&] { return c->superseeds_piece(piece_index_t(a)) && c->superseeds_piece(piece_index_t(b)); }));

    peer.write(test::message("\x02"));
    EXPECT_FALSE(test::next_message(peer, test::id_unchoke).empty());
    int other = 0;
    while (offered.count(other) != 0) ++other;
    // A piece not offered is refused, with the request echoed.
    peer.write(test::request_message(other, 0, 16384));
    EXPECT_EQ(test::next_message(peer, test::id_reject),
              "\x10" + test::u32(std::uint32_t(other)) + test::u32(0) + test::u32(16384));
    EXPECT_EQ(s.fetch(peer, a, 16384), s.expected(a, 16384));

    // The peer has the first offer: a piece nobody is offered replaces it.
    peer.write(test::have_message(a));
    int const next = have_piece(test::next_message(peer, test::id_have));
    EXPECT_TRUE(next >= 0 && offered.count(next) == 0) << next;
    EXPECT_TRUE(s.f.wait_for([&] {
        return c->superseeds_piece(piece_index_t(next)) && c->superseeds_piece(piece_index_t(b))
               && !c->superseeds_piece(piece_index_t(a));
    }));
}

TEST(bt_peer_connection_super_seeding, two_peers_are_offered_different_pieces)
{
    test::seeding_torrent s(four_pieces, torrent_flags::super_seeding);
    test::raw_peer first;
    s.dial(first);
    std::set<int> const to_first = offers(first);
    test::raw_peer second;
    s.dial(second);
    std::set<int> to_second = offers(second);
    EXPECT_EQ(to_first.size(), 2u);
    EXPECT_EQ(to_second.size(), 2u);
    to_second.insert(to_first.begin(), to_first.end());
    EXPECT_EQ(to_second, (std::set<int>{0, 1, 2, 3}));
}

TEST(bt_peer_connection_super_seeding, strictly_an_offer_moves_on_once_another_peer_has_the_piece)
{
    test::seeding_torrent s(four_pieces, torrent_flags::super_seeding);
    settings_pack p;
    p.set_bool(settings_pack::strict_super_seeding, true);
    s.f.apply(p);
    test::raw_peer first;
    auto const c1 = s.dial(first);
    int const a = *offers(first).begin();
    test::raw_peer second;
    auto const c2 = s.dial(second);
    offers(second);

    // The first peer's own HAVE keeps the offer while another peer is there.
    first.write(test::have_message(a));
    EXPECT_TRUE(s.f.wait_for([&] { return c1->has_piece(piece_index_t(a)); }));
    bool kept = false;
    s.f.loop.on_network_thread([&] { kept = c1->superseeds_piece(piece_index_t(a)); });
    EXPECT_TRUE(kept);
    // Once the second peer has it too, the first is offered another piece.
    second.write(test::have_message(a));
    int const next = have_piece(test::next_message(first, test::id_have));
    EXPECT_TRUE(next >= 0 && next != a) << next;
    EXPECT_TRUE(
        s.f.wait_for([&] { return !c1->superseeds_piece(piece_index_t(a)) && c2->has_piece(piece_index_t(a)); }));
}

TEST(bt_peer_connection_super_seeding, ending_super_seeding_sends_the_real_bitfield)
{
    test::seeding_torrent s(four_pieces, torrent_flags::super_seeding);
    test::raw_peer peer;
    auto const c = s.dial(peer);
    offers(peer);
    s.f.loop.on_network_thread([&] { s.f.t->set_super_seeding(false); });
    EXPECT_EQ(test::next_message(peer, test::id_have_all), "\x0e");
    EXPECT_TRUE(
        s.f.wait_for([&] { return !c->superseeds_piece(piece_index_t(0)) && !c->superseeds_piece(piece_index_t(3)); }));
}

} // namespace
} // namespace quillon
