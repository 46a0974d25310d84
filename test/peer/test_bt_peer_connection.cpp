// The BitTorrent connection against a raw socket on 127.0.0.1 that the test scripts: the bytes it
// sends and the bytes it expects are written here, so the wire format is checked independently of
// our own parser.
#include <algorithm>
#include <memory>
#include <vector>
#include <string>

#include "peer/bt_fixture.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/hex.hpp"
#include "quillon/disk_interface.hpp"
#include "support/metadata_fixtures.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

using namespace std::string_literals;

TEST(bt_peer_connection, outgoing_handshake_bytes_and_have_none)
{
    bt_fixture f;
    raw_peer peer;
    auto const c = f.connect_to(peer);
    std::string const ours = peer.read(68);
    EXPECT_EQ(hex(ours), hex("\x13"s + "BitTorrent protocol" + std::string("\0\0\0\0\0\x10\0\x05", 8)
                             + std::string(f.info_hash().data(), 20) + std::string(f.our_id.data(), 20)));

    peer.write(handshake_from_them(f.info_hash()));
    // The peer set the extension bit: the extension handshake comes first.
    EXPECT_EQ(hex(peer.read_message().substr(0, 2)), "1400");
    // A fast peer hears HAVE_NONE from a torrent that has nothing.
    EXPECT_EQ(hex(peer.read(5)), "000000010f");
    EXPECT_TRUE(f.wait_for([&] { return !c->in_handshake(); }));
    EXPECT_EQ(c->client_version().empty(), false);

    // Keep-alive, then HAVE and a 10-piece bitfield with its spare bits set: the spare bits go.
    peer.write(u32(0) + message("\x04" + u32(3)));
    EXPECT_TRUE(f.wait_for([&] { return c->has_piece(piece_index_t(3)); }));
    peer.write(message("\x05\xff\xff"));
    EXPECT_TRUE(f.wait_for([&] { return c->is_seed(); }));
    EXPECT_FALSE(c->is_disconnecting());
}

struct closing_message
{
    std::string bytes;
    char const* text;
};

// Each row's bytes, sent on a connection of their own once the handshakes are done, close it with
// the row's text.
void expect_each_to_close(std::vector<closing_message> const& rows)
{
    for (closing_message const& r : rows)
    {
        SCOPED_TRACE(r.text);
        bt_fixture f;
        raw_peer peer;
        auto const c = f.connect_to(peer);
        peer.read(68);
        peer.write(handshake_from_them(f.info_hash()));
        peer.read(5);
        peer.write(r.bytes);
        EXPECT_TRUE(f.closed_with(c, r.text));
    }
}

TEST(bt_peer_connection, wrong_lengths_close_with_their_texts)
{
    expect_each_to_close({{message("\x06" + u32(0) + u32(0) + u32(16384) + "x"), "invalid request message"},
                          {message("\x05\xff\xc0\x00"s), "bitfield of invalid size"},
                          {u32(1048577) + "\x07", "packet too large"},
                          {message("\x0a"), "invalid message"}});
}

TEST(bt_peer_connection, pieces_out_of_range_or_off_their_blocks_close_with_their_texts)
{
    // Ten pieces of one block, the last of 1000 bytes.
    expect_each_to_close({
        {message("\x04" + u32(10)), "'have'-message with higher index than the number of pieces"},
        {message("\x07" + u32(0) + u32(1) + std::string(16383, 'x')), "invalid piece packet"},
        {message("\x07" + u32(9) + u32(0) + std::string(16384, 'x')), "invalid piece packet"},
        {message("\x07" + u32(0) + u32(0)), "invalid piece packet"},
    });
}

TEST(bt_peer_connection, have_all_from_a_peer_without_the_fast_extension)
{
    bt_fixture f;
    raw_peer peer;
    auto const c = f.connect_to(peer);
    peer.read(68);
    // DHT only: no fast extension, so nothing comes back for a torrent that has nothing.
    peer.write(handshake_from_them(f.info_hash(), 0x01) + message("\x0e"));
    EXPECT_TRUE(f.closed_with(c, "invalid have-all message"));
}

TEST(bt_peer_connection, incoming_handshake_is_answered_once_the_info_hash_is_known)
{
    bt_fixture f;
    raw_peer peer;
    auto const c = f.accept_from(peer);
    peer.write(handshake_from_them(f.info_hash()));
    std::string const reply = peer.read(68);
    EXPECT_EQ(hex(reply.substr(0, 48)), hex("\x13"s + "BitTorrent protocol" + std::string("\0\0\0\0\0\x10\0\x05", 8)
                                            + std::string(f.info_hash().data(), 20)));
    EXPECT_EQ(reply.substr(48), std::string(f.our_id.data(), 20));
    EXPECT_EQ(hex(peer.read_message().substr(0, 2)), "1400");
    EXPECT_EQ(hex(peer.read(5)), "000000010f");
}

TEST(bt_peer_connection, wrong_info_hash)
{
    bt_fixture f;
    raw_peer peer;
    auto const c = f.connect_to(peer);
    peer.read(68);
    peer.write(handshake_from_them(sha1_hash(std::string(20, 'w').data())));
    EXPECT_TRUE(f.closed_with(c, "invalid info-hash"));
}

TEST(bt_peer_connection, requests_without_pieces_are_rejected)
{
    bt_fixture f;
    raw_peer peer;
    auto const c = f.connected_to(peer);
    // We have nothing: a valid-looking request is answered with REJECT, byte for byte.
    peer.write(message("\x02") + message("\x06" + u32(1) + u32(0) + u32(16384)));
    // Five ALLOWED_FAST grants come first, since the peer is interested, then UNCHOKE, since an
    // upload slot is free.
    std::string const got = peer.read(5 * 9 + 5 + 17);
    EXPECT_EQ(hex(got.substr(0, 5)).substr(0, 10), "0000000511");
    EXPECT_EQ(hex(got.substr(45, 5)), "0000000101");
    EXPECT_EQ(hex(got.substr(50)), "0000000d10"
                                   "000000010000000000004000");
    EXPECT_FALSE(c->is_disconnecting());
}

TEST(bt_peer_connection, bitcomet_ids_cap_outstanding_requests)
{
    for (auto const& [id, limit] : {std::pair{"-BC0123-abcdefghijkl", 50}, std::pair{"-BC01234abcdefghijkl", 500}})
    {
        bt_fixture f;
        raw_peer peer;
        auto const c = f.connect_to(peer);
        peer.read(68);
        peer.write(handshake_from_them(f.info_hash(), 0x05, sha1_hash(id)));
        peer.read(5);
        int got = 0;
        EXPECT_TRUE(f.wait_for([&] {
            got = c->max_out_request_queue();
            return !c->in_handshake();
        }));
        EXPECT_EQ(got, limit) << id;
    }
}

TEST(bt_peer_connection, repeated_allowed_fast_grants_are_kept_once)
{
    bt_fixture f;
    raw_peer peer;
    auto const c = f.connect_to(peer);
    peer.read(68);
    peer.write(handshake_from_them(f.info_hash()));
    peer.read(5);
    std::string const grant = message("\x11" + u32(4));
    peer.write(grant + grant + grant + message("\x11" + u32(7)) + message("\x11" + u32(99)));
    std::vector<piece_index_t> granted;
    // Piece 7 comes after the repeats, so once it is in, all of them were handled.
    EXPECT_TRUE(f.wait_for([&] {
        granted = c->allowed_fast();
        return std::find(granted.begin(), granted.end(), piece_index_t(7)) != granted.end();
    }));
    std::size_t const n = granted.size();
    // Piece 99 lies past the torrent's ten pieces: ignored, not closed for.
    EXPECT_EQ(n, 2u);
    EXPECT_FALSE(c->is_disconnecting());
}

} // namespace
} // namespace quillon::test
