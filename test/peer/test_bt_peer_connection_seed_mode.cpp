// A torrent added in seed mode serves scripted peers on 127.0.0.1: each piece is hashed the first
// time it is asked for and served once it passed; a piece whose file bytes are wrong ends seed
// mode, and the check that follows finds the piece missing.
#include <algorithm>
#include <string>

#include "peer/seeding_peer.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

struct seed_mode_case
{
    char const* name;
    test::payload_torrent torrent;
};

TEST(bt_peer_connection_seed_mode, each_piece_is_hashed_once_before_it_is_served)
{
    // v1, hybrid (both hashes must agree) and v2-only torrents, each of four 16 KiB pieces.
    seed_mode_case const cases[] = {
        {"v1", test::make_v1_torrent({{"a", 4 * 16384}}, 16384)},
        {"hybrid", test::make_v2_torrent(4 * 16384, 16384, true)},
        {"v2", test::make_v2_torrent(4 * 16384, 16384, false)},
    };
    for (seed_mode_case const& k : cases)
    {
        SCOPED_TRACE(k.name);
        test::seeding_torrent s(k.torrent, torrent_flags::seed_mode);
        test::raw_peer peer;
        auto const c = s.dial_unchoked(peer);
        EXPECT_EQ(s.fetch(peer, 2, 16384), s.expected(2, 16384));
        EXPECT_TRUE(s.f.wait_for([&] { return s.f.t->num_verified() == 1; }));
        // Served again without a second hash; seed mode lasts while pieces are unverified.
        EXPECT_EQ(s.fetch(peer, 2, 16384), s.expected(2, 16384));
        EXPECT_TRUE(s.f.wait_for([&] { return s.f.t->num_verified() == 1 && s.f.t->in_seed_mode(); }));
        for (int piece : {0, 1, 3}) EXPECT_EQ(s.fetch(peer, piece, 16384), s.expected(piece, 16384)) << piece;
        // Every piece verified: seed mode ends without a check, and the torrent still seeds.
        EXPECT_TRUE(s.f.wait_for([&] { return !s.f.t->in_seed_mode(); }));
        EXPECT_TRUE(s.f.wait_for(
            [&] { return s.f.t->state() == torrent_status::seeding && s.f.t->is_seed() && !c->is_disconnecting(); }));
    }
}

// The connection that proved the last piece says so before seed mode ends.
TEST(bt_peer_connection_seed_mode, the_last_piece_is_logged_as_passed_before_seed_mode_ends)
{
    test::payload_torrent const tor = test::make_v1_torrent({{"a", 2 * 16384}}, 16384);
    test::seeding_torrent s(tor, torrent_flags::seed_mode);
    test::raw_peer peer;
    s.dial_unchoked(peer);
    EXPECT_EQ(s.fetch(peer, 0, 16384), s.expected(0, 16384));
    ASSERT_TRUE(s.f.wait_for([&] { return s.f.t->num_verified() == 1; }));
    s.f.pop_alerts();
    EXPECT_EQ(s.fetch(peer, 1, 16384), s.expected(1, 16384));
    ASSERT_TRUE(s.f.wait_for([&] { return !s.f.t->in_seed_mode(); }));
    auto const alerts = s.f.pop_alerts();
    auto const at = [&](auto const& is) { return std::find_if(alerts.begin(), alerts.end(), is) - alerts.begin(); };
    auto const passed = at([](auto const& a) {
        return a.event == peer_log_event::SEED_MODE_FILE_HASH && a.message.find("piece: 1 passed") != std::string::npos;
    });
    auto const leaving = at([](auto const& a) {
        return a.type == torrent_log_alert::alert_type
               && a.message.find("*** LEAVING SEED MODE (as seed)") != std::string::npos;
    });
    ASSERT_LT(leaving, std::ssize(alerts));
    EXPECT_LT(passed, leaving);
}

TEST(bt_peer_connection_seed_mode, a_corrupt_piece_ends_seed_mode_and_the_check_finds_it_missing)
{
    test::payload_torrent const tor = test::make_v1_torrent({{"a", 3 * 16384 + 500}}, 16384);
    test::seeding_torrent s(tor, torrent_flags::seed_mode,
                            [&](std::string const& path, add_torrent_params&) { test::corrupt_piece(tor, path, 1); });
    test::raw_peer peer;
    auto const c = s.dial_unchoked(peer);
    EXPECT_EQ(s.fetch(peer, 0, 16384), s.expected(0, 16384));
    // The bad piece is never served: its hash fails, seed mode ends and the torrent closes its
    // connections for the check.
    peer.write(test::request_message(1, 0, 16384));
    EXPECT_TRUE(s.f.closed_with(c, "stopping torrent"));
    EXPECT_TRUE(test::next_message(peer, test::id_piece).empty());
    EXPECT_TRUE(s.f.wait_for([&] {
        return !s.f.t->in_seed_mode() && s.f.t->state() == torrent_status::downloading && s.f.t->has_picker()
               && s.f.t->have_piece(piece_index_t(0)) && !s.f.t->have_piece(piece_index_t(1))
               && s.f.t->have_piece(piece_index_t(2)) && s.f.t->have_piece(piece_index_t(3));
    }));
}

TEST(bt_peer_connection_seed_mode, a_v2_torrent_without_its_piece_layer_cannot_prove_a_piece)
{
    // The tree holds only the root: no piece of a multi-piece file can be checked, so the first
    // request ends seed mode as a failed piece.
    test::payload_torrent const tor = test::make_v2_torrent(4 * 16384, 16384, false, 1, false);
    test::seeding_torrent s(tor, torrent_flags::seed_mode);
    test::raw_peer peer;
    auto const c = s.dial_unchoked(peer);
    peer.write(test::request_message(0, 0, 16384));
    EXPECT_TRUE(s.f.closed_with(c, "stopping torrent"));
    EXPECT_TRUE(s.f.wait_for([&] { return !s.f.t->in_seed_mode(); }));
}

TEST(bt_peer_connection_seed_mode, without_hash_checks_pieces_are_served_unhashed)
{
    test::payload_torrent const tor = test::make_v1_torrent({{"a", 2 * 16384}}, 16384);
    test::seeding_torrent s(tor, torrent_flags::seed_mode);
    settings_pack p;
    p.set_bool(settings_pack::disable_hash_checks, true);
    s.f.apply(p);
    test::raw_peer peer;
    s.dial_unchoked(peer);
    EXPECT_EQ(s.fetch(peer, 1, 16384), s.expected(1, 16384));
    EXPECT_TRUE(s.f.wait_for([&] { return s.f.t->num_verified() == 0 && s.f.t->in_seed_mode(); }));
}

} // namespace
} // namespace quillon
