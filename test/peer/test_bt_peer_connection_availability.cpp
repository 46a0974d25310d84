// What a scripted peer on 127.0.0.1 says it has and what the piece picker counts of it: interest in
// a bitfield that comes before any picker, the count taken back when the connection closes, and
// the last complete copy seen when a HAVE makes a peer we downloaded from a seed.
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "peer/bt_fixture.hpp"
#include "peer/downloading_peers.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/time.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// The torrent's availability of each piece, empty without a picker; read on the network thread.
std::vector<int> availability(test::bt_fixture& f)
{
    std::vector<int> out;
    f.t->piece_availability(out);
    return out;
}

// `availability` while the test has `f`'s network thread wait.
std::vector<int> availability_now(test::bt_fixture& f)
{
    std::vector<int> out;
    f.loop.on_network_thread([&] { out = availability(f); });
    return out;
}

// Drops a torrent's piece picker, as if nothing had needed one yet.
struct picker_dropper : aux::torrent
{
    static void drop(aux::torrent& t) { (t.*&picker_dropper::m_picker).reset(); }
};

std::vector<int> const none(10, 0);
std::vector<int> const every(10, 1);
// Pieces 0 to 8 of 10: 00000003 05 FF 80 (the 7 spare bits 0).
std::string const bitfield_0_to_8 = test::message("\x05\xff\x80");
std::vector<int> const counted_0_to_8{1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
std::string const have_all = test::message("\x0e");
std::string const have_none = test::message("\x0f");

TEST(bt_peer_connection_availability, a_bitfield_before_any_piece_picker_makes_us_interested)
{
    test::bt_fixture f;
    // As for a torrent that has not needed one yet.
    f.loop.on_network_thread([&] { picker_dropper::drop(*f.t); });
    test::raw_peer peer;
    auto const c = f.connected_to(peer);
    peer.write(bitfield_0_to_8);
    // INTERESTED: 00000001 02.
    bool interested = false;
    for (int i = 0; i < 10 && !interested; ++i)
    {
        std::string const m = peer.read_message();
        if (m.empty()) break;
        interested = m == "\x02";
    }
    EXPECT_TRUE(interested);
    EXPECT_EQ(availability_now(f), counted_0_to_8);
}

struct announcement_case
{
    char const* name;
    // Sent before the picker exists, and after it counts the peer.
    std::string first;
    std::string then;
    std::vector<int> counted;
};

TEST(bt_peer_connection_availability, closing_takes_the_peers_pieces_out_of_the_count)
{
    std::vector<announcement_case> const cases{
        {"bitfield", bitfield_0_to_8, "", counted_0_to_8},
        {"have-all counts a seed", have_all, "", every},
        {"have-all, then have-none once counted", have_all, have_none, none},
        // 00000005 04 00000003 before any bitfield: taken as HAVE_NONE first.
        {"have 3 alone", test::message("\x04" + test::u32(3)), "", {0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (announcement_case const& row : cases)
    {
        SCOPED_TRACE(row.name);
        test::bt_fixture f;
        test::raw_peer peer;
        auto const c = f.dialled_by_torrent(peer);
        f.loop.on_network_thread([&] { picker_dropper::drop(*f.t); });
        // An UNCHOKE (00000001 01), then a CHOKE (00000001 00), mark how far the peer's messages
        // were taken in.
        peer.write(row.first + test::message("\x01"));
        ASSERT_TRUE(f.wait_for([&] { return !c->has_peer_choked() && !availability(f).empty(); }));
        peer.write(row.then + test::message(std::string(1, '\0')));
        ASSERT_TRUE(f.wait_for([&] { return c->has_peer_choked(); }));
        EXPECT_EQ(availability_now(f), row.counted);

        f.loop.on_network_thread([&] {
            c->disconnect(errors::make_error_code(errors::timed_out), operation_t::bittorrent,
                          disconnect_severity::normal);
        });
        EXPECT_EQ(availability_now(f), none);
    }
}

// A finished torrent that got payload from the peer: the HAVE that makes it a seed closes the
// connection as redundant (both sides upload-only), and the torrent has seen a complete copy then.
TEST(bt_peer_connection_availability, a_have_that_makes_a_peer_we_downloaded_from_a_seed_is_a_complete_copy_seen)
{
    // Two pieces of one block; only the first is wanted, so the torrent finishes without the second.
    add_torrent_params params = test::in_own_folder(test::two_block_torrent(16384));
    params.piece_priorities = {default_priority, dont_download};
    test::bt_fixture f(std::move(params), torrent_status::downloading);
    test::allow_peers_on_one_address(f);
    settings_pack p;
    p.set_bool(settings_pack::close_redundant_connections, true);
    f.apply(p);

    test::raw_peer peer;
    // BITFIELD of piece 0 alone: 00000002 05 80.
    auto const c = test::unchoking_seed(f, peer, test::their_id, test::message("\x05\x80"));
    peer.write(test::piece_message(test::first_request(f, c), 16384));
    ASSERT_TRUE(f.wait_for([&] { return f.t->is_finished(); }));
    std::int64_t seen = -1;
    f.loop.on_network_thread([&] { seen = f.t->last_seen_complete(); });
    ASSERT_EQ(seen, 0);
    ASSERT_FALSE(c->is_disconnecting());

    std::int64_t const before = aux::posix_time_now();
    peer.write(test::message("\x04" + test::u32(1)));
    EXPECT_TRUE(f.closed_with(c, errors::make_error_code(errors::upload_upload_connection).message().c_str()));
    f.loop.on_network_thread([&] { seen = f.t->last_seen_complete(); });
    EXPECT_GE(seen, before);
    EXPECT_LE(seen, aux::posix_time_now());
}

TEST(bt_peer_connection_availability, pieces_announced_before_the_metadata_are_counted_once_it_arrives)
{
    test::bt_fixture f{false};
    settings_pack p;
    p.set_bool(settings_pack::allow_multiple_connections_per_ip, true);
    f.apply(p);
    // A seed, a peer with pieces 0 to 8, and one that announced piece 3 alone, each with its own id.
    std::vector<std::string> const announcements{have_all, bitfield_0_to_8, test::message("\x04" + test::u32(3))};
    std::vector<test::raw_peer> peers(announcements.size());
    std::vector<std::shared_ptr<aux::bt_peer_connection>> connections;
    for (std::size_t i = 0; i < peers.size(); ++i)
    {
        std::string id = "-XX0001-peer-before-";
        id.back() = char('0' + i);
        connections.push_back(f.handshaken_by_torrent(peers[i], sha1_hash(id.data())));
        // UNCHOKE (00000001 01) marks the end of what was announced.
        peers[i].write(announcements[i] + test::message("\x01"));
    }
    ASSERT_TRUE(f.wait_for([&] {
        for (auto const& c : connections)
            if (c->has_peer_choked()) return false;
        return true;
    }));
    EXPECT_EQ(availability_now(f), std::vector<int>{});

    std::span<char const> const info = f.ti->info_section_bytes();
    bool adopted = false;
    f.loop.on_network_thread([&] { adopted = f.t->set_metadata(info); });
    ASSERT_TRUE(adopted);
    std::vector<int> counted;
    f.t->get_handle().piece_availability(counted);
    EXPECT_EQ(counted, (std::vector<int>{2, 2, 2, 3, 2, 2, 2, 2, 2, 1}));

    f.loop.on_network_thread([&] {
        for (auto const& c : connections)
            c->disconnect(errors::make_error_code(errors::timed_out), operation_t::bittorrent,
                          disconnect_severity::normal);
    });
    f.t->get_handle().piece_availability(counted);
    EXPECT_EQ(counted, none);
}

TEST(bt_peer_connection_availability, pieces_past_the_end_announced_before_the_metadata_are_dropped_once_it_arrives)
{
    test::bt_fixture f{false};
    test::raw_peer peer;
    auto const c = f.handshaken_by_torrent(peer, test::their_id);
    // Sixteen bits set (00000003 05 FF FF) for a torrent of ten pieces, ALLOWED_FAST of pieces 12 and 2,
    // then UNCHOKE.
    peer.write(test::message(std::string("\x05\xff\xff", 3)) + test::message("\x11" + test::u32(12))
               + test::message("\x11" + test::u32(2)) + test::message("\x01"));
    ASSERT_TRUE(f.wait_for([&] { return !c->has_peer_choked(); }));

    std::span<char const> const info = f.ti->info_section_bytes();
    bool adopted = false;
    f.loop.on_network_thread([&] { adopted = f.t->set_metadata(info); });
    ASSERT_TRUE(adopted);
    f.loop.on_network_thread([&] {
        EXPECT_EQ(c->num_have_pieces(), 10);
        EXPECT_TRUE(c->is_seed());
        EXPECT_EQ(c->allowed_fast(), std::vector<piece_index_t>{piece_index_t(2)});
    });
    EXPECT_EQ(availability_now(f), every);
}

// Before the metadata, a bitfield is kept as it came: one with every bit set names a seed, logged
// with its peer-list entry, which is marked; one of no bits names none; the piece picker counts
// nothing yet.
TEST(bt_peer_connection_availability, a_seed_bitfield_before_the_metadata_is_logged_and_marks_the_entry)
{
    struct row
    {
        char const* name;
        std::string bits;
        int have;
        bool seed;
    };
    for (row const& r : {row{"every bit", std::string("\xff\xff", 2), 16, true},
                         row{"one bit clear", std::string("\xff\xfe", 2), 15, false}, row{"no bits", "", 0, false}})
    {
        SCOPED_TRACE(r.name);
        test::bt_fixture f{false};
        test::raw_peer peer;
        auto const c = f.handshaken_by_torrent(peer, test::their_id);
        f.pop_alerts();
        // The bitfield, then UNCHOKE (00000001 01) to mark its end.
        peer.write(test::message("\x05" + r.bits) + test::message("\x01"));
        ASSERT_TRUE(f.wait_for([&] { return !c->has_peer_choked(); }));
        std::string seed_line;
        f.loop.on_network_thread([&] {
            EXPECT_EQ(c->have_pieces().size(), 8 * int(r.bits.size()));
            EXPECT_EQ(c->num_have_pieces(), r.have);
            ASSERT_NE(c->peer_info_struct(), nullptr);
            EXPECT_EQ(bool(c->peer_info_struct()->seed), r.seed);
            char address[32];
            std::snprintf(address, sizeof(address), "%p", static_cast<void*>(c->peer_info_struct()));
            seed_line = std::string("*** SEED [ this is a seed. p: ") + address + " ]";
        });
        std::vector<std::string> seed_lines;
        for (auto const& a : f.pop_alerts())
            if (a.event == peer_log_event::SEED && !a.log_line.empty()) seed_lines.push_back(a.log_line);
        EXPECT_EQ(seed_lines, r.seed ? std::vector<std::string>{seed_line} : std::vector<std::string>{});
        EXPECT_EQ(availability_now(f), std::vector<int>{});
    }
}

TEST(bt_peer_connection_availability, without_metadata_a_have_grows_the_bitfield_up_to_the_piece_count_limit)
{
    test::bt_fixture f{false};
    settings_pack p;
    p.set_int(settings_pack::max_piece_count, 100);
    f.apply(p);
    test::raw_peer peer;
    auto const c = f.connect_to(peer);
    peer.read(68);
    peer.write(test::handshake_from_them(f.info_hash()));
    // HAVE 100 grows the bitfield to 101 bits; HAVE 101 is dropped without closing; then UNCHOKE
    // marks the end.
    peer.write(test::message("\x04" + test::u32(100)) + test::message("\x04" + test::u32(101)) + test::message("\x01"));
    ASSERT_TRUE(f.wait_for([&] { return !c->has_peer_choked(); }));
    f.loop.on_network_thread([&] {
        EXPECT_EQ(c->have_pieces().size(), 101);
        EXPECT_TRUE(c->has_piece(piece_index_t(100)));
        EXPECT_EQ(c->num_have_pieces(), 1);
        EXPECT_FALSE(c->is_disconnecting());
    });
}

// Before the metadata the peer's bitfield is as long as its HAVEs made it: a DONT_HAVE inside it
// takes back what a HAVE set, one past it is ignored without closing.
TEST(bt_peer_connection_availability, without_metadata_a_dont_have_clears_what_a_have_set)
{
    test::bt_fixture f{false};
    test::raw_peer peer;
    auto const c = f.connect_to(peer);
    peer.read(68);
    peer.write(test::handshake_from_them(f.info_hash()));
    auto const dont_have = [](int piece) {
        return test::message(std::string("\x14") + char(aux::extension_id::dont_have)
                             + test::u32(std::uint32_t(piece)));
    };
    // HAVE 5 and HAVE 7, DONT_HAVE 5 and DONT_HAVE 20, then UNCHOKE marks the end.
    peer.write(test::message("\x04" + test::u32(5)) + test::message("\x04" + test::u32(7)) + dont_have(5)
               + dont_have(20) + test::message("\x01"));
    ASSERT_TRUE(f.wait_for([&] { return !c->has_peer_choked(); }));
    f.loop.on_network_thread([&] {
        EXPECT_EQ(c->have_pieces().size(), 8);
        EXPECT_FALSE(c->has_piece(piece_index_t(5)));
        EXPECT_TRUE(c->has_piece(piece_index_t(7)));
        EXPECT_EQ(c->num_have_pieces(), 1);
        EXPECT_FALSE(c->is_disconnecting());
    });
}

} // namespace
} // namespace quillon
