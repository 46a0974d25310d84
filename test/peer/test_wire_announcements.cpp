// What a scripted peer on 127.0.0.1 hears about our pieces around the bitfield: a piece completed
// or announced ahead of completion before the bitfield went out is in the bitfield, and no HAVE
// ever comes ahead of it.
#include <span>
#include <string>

#include "peer/end_mark.hpp"
#include "peer/seeding_peer.hpp"
#include "quillon/torrent_flags.hpp"
#include "quillon/hex.hpp"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

// The HAVEs and bitfields before the end mark, in hex.
std::string announcements_until_end_mark(raw_peer& peer)
{
    std::string out;
    for (std::string const& m : messages_until_end_mark(peer))
        if (m[0] == id_have || m[0] == id_bitfield) out += hex(m) + " ";
    return out;
}

void complete(bt_fixture& f, piece_index_t piece)
{
    std::string const bytes(16384, 'x');
    f.loop.on_network_thread(
        [&] { f.t->add_piece(piece, std::span<char const>(bytes.data(), std::size_t(f.ti->piece_size(piece)))); });
    EXPECT_TRUE(f.wait_for([&] { return f.t->have_piece(piece); }));
}

TEST(wire_announcements, pieces_completed_or_announced_during_the_handshake_are_in_the_bitfield)
{
    struct row
    {
        bool complete_3;
        // BITFIELD 00000003 05 ‹2 bytes›, then HAVE 00000005 04 00000007.
        char const* announcements;
    };
    for (row const& r : {row{true, "051400 0400000007 "}, row{false, "050400 0400000007 "}})
    {
        SCOPED_TRACE(r.announcements);
        bt_fixture f;
        settings_pack p;
        // The fixture's piece hashes are made up.
        p.set_bool(settings_pack::disable_hash_checks, true);
        p.set_bool(settings_pack::enable_outgoing_utp, false);
        f.apply(p);
        raw_peer peer;
        std::shared_ptr<aux::bt_peer_connection> c;
        f.loop.on_network_thread([&] {
            aux::torrent_peer* const entry = f.t->add_peer(peer.endpoint(), peer_info::tracker, {});
            if (entry != nullptr && f.t->connect_to_peer(entry))
                c = std::dynamic_pointer_cast<aux::bt_peer_connection>(entry->connection->shared_connection());
        });
        ASSERT_TRUE(c);
        ASSERT_TRUE(peer.accept());
        ASSERT_EQ(peer.read(68).size(), 68u);

        // Our handshake is out, theirs not in: piece 3 completes, piece 5 is announced ahead of
        // its completion. A torrent with only the announced piece still sends a bitfield, not
        // HAVE_NONE.
        if (r.complete_3) complete(f, piece_index_t(3));
        f.loop.on_network_thread([&] { f.t->predicted_have_piece(piece_index_t(5), 100); });

        peer.write(handshake_from_them(f.info_hash()));
        EXPECT_EQ(hex(peer.read_message().substr(0, 2)), "1400");
        ASSERT_TRUE(f.wait_for([&] { return !c->in_handshake(); }));
        // A piece completed after the bitfield comes as HAVE, behind it.
        complete(f, piece_index_t(7));
        f.loop.on_network_thread([&] { write_end_mark(*c); });
        EXPECT_EQ(announcements_until_end_mark(peer), r.announcements);
    }
}

TEST(wire_announcements, no_have_goes_out_before_the_bitfield)
{
    // Without metadata no bitfield can be sent yet.
    bt_fixture f(false);
    raw_peer peer;
    auto const c = f.connect_to(peer);
    peer.read(68);
    peer.write(handshake_from_them(f.info_hash()));
    EXPECT_EQ(hex(peer.read_message().substr(0, 2)), "1400");
    ASSERT_TRUE(f.wait_for([&] { return !c->in_handshake(); }));
    f.loop.on_network_thread([&] {
        c->announce_piece(piece_index_t(2));
        write_end_mark(*c);
    });
    EXPECT_EQ(announcements_until_end_mark(peer), "");
    EXPECT_FALSE(c->is_disconnecting());
}

// The metadata came after both extension handshakes: ours had no upload-only state, so it goes out
// now, ahead of the bitfield, unless share mode keeps it to itself.
TEST(wire_announcements, our_upload_only_state_goes_out_with_the_metadata_unless_in_share_mode)
{
    struct row
    {
        char const* name;
        torrent_flags_t flags;
        // upload_only (‹len› 14 09 ‹0 or 1›) and the piece announcement, in order.
        char const* heard;
    };
    for (row const& r : {row{"downloading", {}, "140900 announcement "},
                         row{"upload mode", torrent_flags::upload_mode, "140901 announcement "},
                         row{"share mode", torrent_flags::share_mode, "announcement "}})
    {
        SCOPED_TRACE(r.name);
        bt_fixture f(false);
        f.loop.on_network_thread([&] { f.t->set_flags(r.flags, r.flags); });
        raw_peer peer;
        auto const c = f.handshaken_by_torrent(peer, their_id);
        peer.write(extended(0, "d1:md11:upload_onlyi9eee"));
        EXPECT_EQ(hex(peer.read_message().substr(0, 2)), "1400");
        ASSERT_TRUE(f.wait_for([&] { return c->upload_only_id() == 9; }));

        std::span<char const> const info = f.ti->info_section_bytes();
        f.loop.on_network_thread([&] {
            EXPECT_TRUE(f.t->set_metadata(info));
            write_end_mark(*c);
        });
        std::string heard;
        for (std::string const& m : messages_until_end_mark(peer))
        {
            if (m[0] == 20) heard += hex(m) + " ";
            if (m[0] == id_bitfield || m[0] == id_have_all || m[0] == id_have_none) heard += "announcement ";
        }
        EXPECT_EQ(heard, r.heard);
    }
}

} // namespace
} // namespace quillon::test
