// What a BitTorrent connection tells a scripted peer on 127.0.0.1 about our pieces beyond the
// bitfield: suggestions taken from the pieces the torrent read for uploads.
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

} // namespace
} // namespace quillon
