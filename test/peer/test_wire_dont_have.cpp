// A scripted peer on 127.0.0.1 withdrawing pieces with the qz_donthave extension message (wire id
// 20, our extended id 7, a 4-byte index): what is withdrawn, what is only logged, and that none of
// the malformed ones closes the connection.
#include <algorithm>
#include <string>
#include <vector>

#include "peer/bt_fixture.hpp"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

std::string dont_have(std::int32_t piece) { return message("\x14\x07" + u32(std::uint32_t(piece))); }

TEST(wire_dont_have, a_withdrawn_piece_leaves_the_peers_pieces_and_bad_ones_are_only_logged)
{
    struct row
    {
        std::string bytes;
        // The peer's pieces afterwards, and the log line it leaves (empty for none looked for).
        int pieces;
        bool has_3;
        char const* logged;
    };
    // The peer has pieces 0 to 8 of 10.
    std::vector<row> const rows{
        {dont_have(3), 8, false, "[ piece: 3 ]"},
        {dont_have(9), 9, true, "[ got redundant DONT_HAVE message for index: 9 ]"},
        {dont_have(-1), 9, true, "[ invalid piece: -1 ]"},
        {dont_have(10), 9, true, "[ invalid piece: 10 ]"},
        {message("\x14\x07" + u32(3) + "x"), 9, true, "[ ERROR: unexpected packet size: 7 ]"},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.logged);
        bt_fixture f;
        raw_peer peer;
        auto const c = f.connected_to(peer);
        peer.write(message("\x05\xff\x80"));
        ASSERT_TRUE(f.wait_for([&] { return c->num_have_pieces() == 9; }));
        f.pop_alerts();

        // An ALLOWED_FAST grant behind the row's message shows when it was handled.
        peer.write(r.bytes + message("\x11" + u32(9)));
        ASSERT_TRUE(f.wait_for([&] { return !c->allowed_fast().empty() || c->is_disconnecting(); }));
        EXPECT_FALSE(c->is_disconnecting());
        int pieces = 0;
        bool has_3 = false;
        std::vector<int> availability;
        f.loop.on_network_thread([&] {
            pieces = c->num_have_pieces();
            has_3 = c->has_piece(piece_index_t(3));
            f.t->picker().availability(availability);
        });
        EXPECT_EQ(pieces, r.pieces);
        EXPECT_EQ(has_3, r.has_3);
        // The torrent counts piece 3 among the peer's only while the peer has it.
        ASSERT_EQ(availability.size(), 10u);
        EXPECT_EQ(availability[3], r.has_3 ? 1 : 0);
        auto const alerts = f.pop_alerts();
        EXPECT_TRUE(std::any_of(alerts.begin(), alerts.end(), [&](auto const& a) {
            return a.type == peer_log_alert::alert_type && a.event == peer_log_event::DONT_HAVE
                   && a.message.find(r.logged) != std::string::npos;
        }));
    }
}

} // namespace
} // namespace quillon::test
