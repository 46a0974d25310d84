// What a BitTorrent connection tells a scripted peer on 127.0.0.1 about our pieces beyond the
// bitfield: HAVE for the pieces we complete, and suggestions taken from the pieces the torrent read
// for uploads.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "peer/seeding_peer.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

constexpr char id_suggest = 13;

TEST(bt_peer_connection_messages, an_unchoked_peer_is_suggested_the_two_newest_pieces_read)
{
    auto const tor = test::make_v1_torrent({{"a", 13 * 16384}}, 16384);
    test::seeding_torrent s(tor, {});
    settings_pack p;
    p.set_int(settings_pack::suggest_mode, settings_pack::suggest_read_cache);
    s.f.apply(p);

    // Pieces read for one peer, none of them more available than the average: the torrent's
    // suggestions become 5, 9, 12.
    test::raw_peer reader;
    s.dial_unchoked(reader);
    for (int piece : {5, 9, 12}) EXPECT_EQ(s.fetch(reader, piece, 16384), s.expected(piece, 16384)) << piece;
    EXPECT_TRUE(s.f.wait_for([&] { return s.f.t->suggest_pieces().size() == 3; }));

    // Another peer that lacks them is unchoked after two suggestions, in the torrent's order.
    test::raw_peer peer;
    s.dial(peer);
    peer.write(test::message("\x02"));
    std::vector<std::string> suggestions;
    for (int i = 0; i < 20; ++i)
    {
        std::string const m = peer.read_message();
        if (m.empty() || m[0] == test::id_unchoke) break;
        if (m[0] == id_suggest) suggestions.push_back(m);
    }
    EXPECT_EQ(suggestions, (std::vector<std::string>{"\x0d" + test::u32(9), "\x0d" + test::u32(12)}));
}

TEST(bt_peer_connection_messages, a_completed_piece_the_peer_has_is_announced_only_with_redundant_haves_on)
{
    struct row
    {
        bool redundant;
        std::vector<std::string> haves;
    };
    // HAVE: 00000005 04 <index>.
    std::string const have_0 = "\x04" + test::u32(0);
    std::string const have_9 = "\x04" + test::u32(9);
    for (row const& r : {row{true, {have_0, have_9}}, row{false, {have_9}}})
    {
        SCOPED_TRACE(r.redundant);
        test::bt_fixture f;
        settings_pack p;
        p.set_bool(settings_pack::send_redundant_have, r.redundant);
        // The fixture's piece hashes are made up.
        p.set_bool(settings_pack::disable_hash_checks, true);
        f.apply(p);
        test::raw_peer peer;
        auto const c = f.dialled_by_torrent(peer);
        // The peer has pieces 0 to 8 of 10.
        peer.write(test::message("\x05\xff\x80"));
        ASSERT_TRUE(f.wait_for([&] { return c->has_piece(piece_index_t(0)); }));

        // We complete piece 0, which the peer has, and piece 9, which it lacks.
        std::string const bytes(16384, 'x');
        f.loop.on_network_thread([&] {
            for (piece_index_t const piece : {piece_index_t(0), piece_index_t(9)})
                f.t->add_piece(piece, std::span<char const>(bytes.data(), std::size_t(f.ti->piece_size(piece))));
        });
        ASSERT_TRUE(f.wait_for([&] { return f.t->have_piece(piece_index_t(0)) && f.t->have_piece(piece_index_t(9)); }));
        // An UNCHOKE (00000001 01) written after both marks the end of what was announced.
        f.loop.on_network_thread([&] { c->write_unchoke(); });
        std::vector<std::string> haves;
        for (int i = 0; i < 40; ++i)
        {
            std::string const m = peer.read_message();
            if (m.empty() || m[0] == test::id_unchoke) break;
            if (m[0] == test::id_have) haves.push_back(m);
        }
        std::sort(haves.begin(), haves.end());
        EXPECT_EQ(haves, r.haves);
    }
}

} // namespace
} // namespace quillon
