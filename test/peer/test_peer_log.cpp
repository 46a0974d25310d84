// A connection's log lines: their exact text, their torrent, and nothing while the host does not
// ask for them.
#include <string>

#include "peer/peer_fixture.hpp"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

// The text after the peer alert's common prefix.
std::string after_prefix(std::string const& message, std::string_view marker)
{
    // Without the marker the whole message is returned, so the failed comparison shows what was
    // really logged.
    std::size_t const at = message.find(marker);
    return at == std::string::npos ? message : message.substr(at);
}

TEST(peer_log, lines_carry_the_direction_marker_the_event_and_the_text)
{
    peer_fixture f;
    auto c = f.idle_out();
    // Creating the connection may already have logged something; dropping it leaves just the lines
    // made below.
    f.pop_alerts();
    f.loop.on_network_thread([&] {
        // The calls pair each direction with its marker: messages use the double-line arrows, raw
        // reads and writes the angle brackets, and info the stars.
        c->peer_log(peer_log_alert::incoming_message, peer_log_event::HAVE, "piece: %d", 7);
        c->peer_log(peer_log_alert::outgoing_message, peer_log_event::REQUEST, "%s", "x");
        c->peer_log(peer_log_alert::incoming, peer_log_event::READ, "%d bytes", 12);
        c->peer_log(peer_log_alert::outgoing, peer_log_event::WROTE, "%d bytes", 3);
        // With no text the brackets stay, holding nothing but their two inner spaces.
        c->peer_log_event(peer_log_alert::info, peer_log_event::CONNECTION_CLOSED);
        // Logs its own line, whose text already has brackets, so the expected line shows two
        // pairs.
        c->set_holepunch_mode();
    });
    std::vector<std::string> lines;
    for (auto const& a : f.pop_alerts())
        if (a.type == peer_log_alert::alert_type) lines.push_back(a.message);
    std::vector<std::string> const expected = {
        "<== HAVE [ piece: 7 ]", "==> REQUEST [ x ]",          "<<< READ [ 12 bytes ]",
        ">>> WROTE [ 3 bytes ]", "*** CONNECTION_CLOSED [  ]", "*** HOLEPUNCH_MODE [ [ on ] ]",
    };
    // Must stop the test on a mismatch, since the loop uses the index of a line for both expected
    // and markers.
    ASSERT_EQ(lines.size(), expected.size());
    char const* const markers[] = {"<==", "==>", "<<<", ">>>", "***", "***"};
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        EXPECT_EQ(after_prefix(lines[i], markers[i]), expected[i]);
        // The peer alert's prefix comes first.
        EXPECT_NE(lines[i].find("127.0.0.1"), std::string::npos) << lines[i];
    }
    f.loop.on_network_thread([&] { c->disconnect({}, operation_t::bittorrent); });
}

TEST(peer_log, nothing_is_posted_or_formatted_with_the_category_off)
{
    peer_fixture f;
    settings_pack p;
    // Every category but peer_log stays on, so the absence of log lines comes from that one bit.
    // The setting holds an int, hence the casts.
    p.set_int(settings_pack::alert_mask,
              static_cast<int>(static_cast<std::uint32_t>(alert_category::all & ~alert_category::peer_log)));
    // Applied before the connection exists, so it is created with logging already off.
    f.apply(p);
    auto c = f.idle_out();
    f.pop_alerts();
    f.loop.on_network_thread([&] {
        EXPECT_FALSE(c->should_log(peer_log_alert::info));
        // A null string would crash the formatting: it never runs.
        c->peer_log(peer_log_alert::info, peer_log_event::INIT, "%s", static_cast<char const*>(nullptr) + 0);
        c->disconnect({}, operation_t::bittorrent);
    });
    for (auto const& a : f.pop_alerts()) EXPECT_NE(a.type, peer_log_alert::alert_type);
}

TEST(peer_log, an_incoming_connection_logs_without_a_torrent_until_it_is_attached)
{
    peer_fixture f;
    raw_peer peer;
    f.add_torrent(info_hash_t(sha1_hash(std::string(20, 'q'))));
    f.pop_alerts();
    auto c = f.accept_in(peer);
    auto const before = f.pop_alerts();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(before.empty());
    for (auto const& a : before)
    {
        if (a.type == peer_log_alert::alert_type)
        {
            EXPECT_FALSE(a.has_torrent) << a.message;
        }
    }
    // The same twenty 'q' bytes as the torrent added above, so the attach finds it.
    f.loop.on_network_thread([&] { c->attach_incoming(info_hash_t(sha1_hash(std::string(20, 'q')))); });
    // Makes sure the attach was accepted before the next line is expected to name a torrent.
    ASSERT_FALSE(c->is_disconnecting());
    f.loop.on_network_thread([&] { c->peer_log(peer_log_alert::info, peer_log_event::INIT, "%s", "attached"); });
    bool attached_line = false;
    // Assigned rather than accumulated, so the last INIT line decides, which is the one logged
    // just above.
    for (auto const& a : f.pop_alerts())
        if (a.type == peer_log_alert::alert_type && a.event == peer_log_event::INIT) attached_line = a.has_torrent;
    EXPECT_TRUE(attached_line);
    f.loop.on_network_thread([&] { c->disconnect({}, operation_t::bittorrent); });
}

} // namespace
} // namespace quillon::test
