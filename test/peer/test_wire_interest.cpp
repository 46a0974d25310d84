// Our interest in a scripted peer on 127.0.0.1 is decided once for everything one read brought:
// a burst of announcements makes at most one decision and one INTERESTED, and announcements that
// cancel each other out within the read send nothing at all. A HAVE needs no decision: the one
// piece tells whether we want something; nor does a seed, which has what we want while we download.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "peer/bt_fixture.hpp"
#include "peer/end_mark.hpp"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

using namespace std::string_literals;

bool decision(peer_fixture::seen_alert const& a)
{
    return a.type == peer_log_alert::alert_type && a.event == peer_log_event::UPDATE_INTEREST;
}

TEST(wire_interest, the_announcements_of_one_read_are_weighed_once)
{
    struct row
    {
        char const* name;
        std::string read;
        // INTERESTED (00000001 02) and NOT_INTERESTED (00000001 03) that went out, and how the one
        // decision came out (none was made when null).
        std::vector<std::string> sent;
        char const* decided;
        // Pieces set to priority 0 first.
        std::vector<int> unwanted = {};
    };
    std::vector<row> const rows{
        // The first HAVE of a wanted piece makes us interested at once; the others find us so.
        {"three haves",
         message("\x04" + u32(1)) + message("\x04" + u32(2)) + message("\x04" + u32(4)),
         {"\x02"},
         nullptr},
        {"haves of unwanted pieces", message("\x04" + u32(1)) + message("\x04" + u32(2)), {}, nullptr, {1, 2}},
        // Each bitfield replaces the one before: the decision sees the last one.
        {"three bitfields",
         message("\x05\x40\x00"s) + message("\x05\x20\x00"s) + message("\x05\x08\x00"s),
         {"\x02"},
         "[ interesting, piece: 4 ]"},
        {"bitfield then have-none", message("\x05\x80\x00"s) + message("\x0f"), {}, "[ not interesting ]"},
        // Every bit of the ten pieces: 00000003 05 FF C0.
        {"seed bitfield", message("\x05\xff\xc0"s), {"\x02"}, nullptr},
        {"have-all", message("\x0e"), {"\x02"}, nullptr},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        bt_fixture f;
        raw_peer peer;
        auto const c = f.connected_to(peer);
        f.loop.on_network_thread([&] {
            for (int i : r.unwanted) f.t->set_piece_priority(piece_index_t(i), dont_download);
        });
        f.pop_alerts();
        // An ALLOWED_FAST grant behind the read shows when it was handled; the decision was posted
        // by then and runs before the end mark.
        peer.write(r.read + message("\x11" + u32(9)));
        ASSERT_TRUE(f.wait_for([&] { return !c->allowed_fast().empty(); }));
        f.loop.on_network_thread([&] { write_end_mark(*c); });

        std::vector<std::string> sent;
        for (std::string const& m : messages_until_end_mark(peer))
            if (m[0] == '\x02' || m[0] == '\x03') sent.push_back(m);
        EXPECT_EQ(sent, r.sent);
        auto const alerts = f.pop_alerts();
        EXPECT_EQ(std::count_if(alerts.begin(), alerts.end(), decision), r.decided != nullptr ? 1 : 0);
        if (r.decided != nullptr)
        {
            EXPECT_TRUE(std::any_of(alerts.begin(), alerts.end(), [&](auto const& a) {
                return decision(a) && a.message.find(r.decided) != std::string::npos;
            }));
        }
    }
}

// The decision waits for the end of the handler that asked for it and holds the connection till
// then, so it runs also when every other owner let go of the connection meanwhile.
TEST(wire_interest, the_deferred_decision_holds_its_connection)
{
    bt_fixture f;
    raw_peer peer;
    auto const c = f.connected_to(peer);
    // Any decision still pending runs before the second handler.
    f.loop.on_network_thread([&] { c->update_interest(); });
    f.loop.on_network_thread([&] {
        long const owners = c.use_count();
        c->update_interest();
        EXPECT_EQ(c.use_count(), owners + 1);
    });
}

// A connection set up while the torrent has its piece picker weighs what it knows of the peer at
// once: nothing yet, so no interest, and no decision left for later.
TEST(wire_interest, a_new_connection_is_weighed_as_it_is_set_up)
{
    bt_fixture f;
    bool picker = false;
    f.loop.on_network_thread([&] { picker = f.t->has_picker(); });
    ASSERT_TRUE(picker);
    f.pop_alerts();
    raw_peer peer;
    auto const c = f.connected_to(peer);
    f.loop.on_network_thread([&] { write_end_mark(*c); });
    std::vector<std::string> const sent = messages_until_end_mark(peer);
    EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](std::string const& m) { return m == "\x02"; }));
    auto const alerts = f.pop_alerts();
    EXPECT_EQ(std::count_if(alerts.begin(), alerts.end(), decision), 0);
}

// Before the metadata a seed's HAVE_ALL or full BITFIELD asks for nothing: INTERESTED waits for the
// pieces to be known. The metadata's arrival tells the peer what we have first, since a
// bitfield-type message may only come first, then makes the seed interesting at once, with no
// decision left for later.
TEST(wire_interest, a_seed_known_before_the_metadata_is_interesting_as_it_arrives)
{
    struct row
    {
        char const* name;
        std::string before;
        std::string after;
        bool interesting_at_once;
        // A peer with nothing known is weighed later, once.
        int decisions;
    };
    // The ten pieces' bits: 00000003 05 FF C0.
    std::vector<row> const rows{
        {"have-all before", message("\x0e"), "", true, 0},
        {"full bitfield before", message("\x05\xff\xc0"s), "", true, 0},
        {"have-all after", "", message("\x0e"), false, 1},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        bt_fixture f{false};
        raw_peer peer;
        auto const c = f.handshaken_by_torrent(peer, their_id);
        f.pop_alerts();
        // UNCHOKE (00000001 01) behind the announcement shows it was handled.
        peer.write(r.before + message("\x01"));
        ASSERT_TRUE(f.wait_for([&] { return !c->has_peer_choked(); }));
        bool interesting = true;
        f.loop.on_network_thread([&] { interesting = c->is_interesting(); });
        EXPECT_FALSE(interesting);

        bool adopted = false;
        f.loop.on_network_thread([&] {
            std::span<char const> const info = f.ti->info_section_bytes();
            adopted = f.t->set_metadata(info);
            interesting = c->is_interesting();
        });
        ASSERT_TRUE(adopted);
        EXPECT_EQ(interesting, r.interesting_at_once);
        if (!r.after.empty())
        {
            // An ALLOWED_FAST grant behind it shows when it was handled.
            peer.write(r.after + message("\x11" + u32(9)));
            ASSERT_TRUE(f.wait_for([&] { return !c->allowed_fast().empty(); }));
        }
        f.loop.on_network_thread([&] { write_end_mark(*c); });
        std::vector<std::string> const sent = messages_until_end_mark(peer);
        // Past our extension handshake, HAVE_NONE (00000001 0F) is the first message we sent;
        // INTERESTED (00000001 02) follows once.
        auto const first = std::find_if(sent.begin(), sent.end(), [](std::string const& m) { return m[0] != '\x14'; });
        ASSERT_NE(first, sent.end());
        EXPECT_EQ(*first, "\x0f");
        std::vector<std::string> announced;
        for (std::string const& m : sent)
            if (m[0] == '\x02' || m[0] == '\x05' || m[0] == '\x0e' || m[0] == '\x0f') announced.push_back(m);
        EXPECT_EQ(announced, (std::vector<std::string>{"\x0f", "\x02"}));
        auto const alerts = f.pop_alerts();
        EXPECT_EQ(std::count_if(alerts.begin(), alerts.end(), decision), r.decisions);
    }
}

} // namespace
} // namespace quillon::test
