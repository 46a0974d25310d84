// The peer log lines of moving blocks, with the peer log on: the read-ahead watermark of a served
// request, the round trip and the write completion of a received block and the availability behind
// a suggestion.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "peer/downloading_peers.hpp"
#include "peer/seeding_peer.hpp"
#include "quillon/extensions.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// The peer log lines posted since the last pop, each from its direction marker on.
std::vector<std::string> peer_log_lines(test::peer_fixture& f)
{
    std::vector<std::string> lines;
    for (auto const& a : f.pop_alerts())
    {
        if (a.type != peer_log_alert::alert_type) continue;
        std::size_t const at = a.message.find_first_of("*<=>");
        lines.push_back(at == std::string::npos ? a.message : a.message.substr(at));
    }
    return lines;
}

// The peer log lines posted until one satisfies `done`, waiting up to five seconds: a line can come
// after the effect the test saw, such as a write's completion after the peer read the bytes.
template <class Done>
std::vector<std::string> peer_log_lines_until(test::peer_fixture& f, Done done)
{
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i)
    {
        std::size_t const seen = lines.size();
        std::vector<std::string> more = peer_log_lines(f);
        lines.insert(lines.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        if (std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end(), done)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
}

bool logged_matching(std::vector<std::string> const& lines, std::string const& pattern)
{
    std::regex const re(pattern);
    return std::any_of(lines.begin(), lines.end(), [&](std::string const& l) { return std::regex_match(l, re); });
}

TEST(transfer_log_lines, a_served_request_logs_the_watermark_it_reads_ahead_to)
{
    struct watermark_case
    {
        char const* name;
        int low;
        int high;
        int factor;
        // Nothing was uploaded in the last second: the watermark is the low one.
        char const* line;
    };
    watermark_case const cases[] = {
        {"defaults", 10240, 512000, 50,
         ">>> SEND_BUFFER_WATERMARK [ current watermark: 10240 max: 512000 min: 10240 factor: 50 uploaded: 0 B/s ]"},
        {"set", 20000, 100000, 80,
         ">>> SEND_BUFFER_WATERMARK [ current watermark: 20000 max: 100000 min: 20000 factor: 80 uploaded: 0 B/s ]"},
    };
    auto const tor = test::make_v1_torrent({{"a", 4 * 16384}}, 16384);
    for (watermark_case const& k : cases)
    {
        SCOPED_TRACE(k.name);
        test::seeding_torrent s(tor, {});
        settings_pack p;
        p.set_int(settings_pack::send_buffer_low_watermark, k.low);
        p.set_int(settings_pack::send_buffer_watermark, k.high);
        p.set_int(settings_pack::send_buffer_watermark_factor, k.factor);
        s.f.apply(p);
        test::raw_peer peer;
        s.dial_unchoked(peer);
        s.f.pop_alerts();
        EXPECT_EQ(s.fetch(peer, 1, 16384), s.expected(1, 16384));
        auto const lines = peer_log_lines(s.f);
        EXPECT_NE(std::find(lines.begin(), lines.end(), k.line), lines.end());
    }
}

TEST(transfer_log_lines, a_served_block_logs_its_write_to_the_socket_as_socket_level_sending)
{
    auto const tor = test::make_v1_torrent({{"a", 4 * 16384}}, 16384);
    test::seeding_torrent s(tor, {});
    test::raw_peer peer;
    s.dial_unchoked(peer);
    s.f.pop_alerts();
    EXPECT_EQ(s.fetch(peer, 1, 16384), s.expected(1, 16384));
    std::regex const sent(R"(>>> ON_SEND_DATA \[ bytes: [1-9]\d* Success \])");
    auto const is_sent = [&](std::string const& l) { return std::regex_match(l, sent); };
    auto const lines = peer_log_lines_until(s.f, is_sent);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), is_sent));
    EXPECT_FALSE(logged_matching(lines, R"(\*\*\* ON_SEND_DATA .*)"));
}

TEST(transfer_log_lines, a_received_block_logs_the_mean_round_trip_and_its_deviation)
{
    test::bt_fixture f;
    test::allow_peers_on_one_address(f);
    test::raw_peer peer;
    auto const c = test::unchoking_seed(f, peer, test::their_id);
    piece_block const first = test::first_request(f, c);
    f.pop_alerts();
    peer.write(test::piece_message(first, test::block_length(first)));
    ASSERT_TRUE(f.wait_for([&] { return f.t->picker().is_downloaded(first); }));
    // One sample: its mean, no deviation yet.
    EXPECT_TRUE(logged_matching(peer_log_lines(f), R"(\*\*\* REQUEST_TIME \[ \d+ \+- 0 ms \])"));

    piece_block const second = test::first_request(f, c);
    peer.write(test::piece_message(second, test::block_length(second)));
    ASSERT_TRUE(f.wait_for([&] { return f.t->picker().is_downloaded(second); }));
    EXPECT_TRUE(logged_matching(peer_log_lines(f), R"(\*\*\* REQUEST_TIME \[ \d+ \+- \d+ ms \])"));
}

// Sends the requests of piece 1 itself.
struct requesting_plugin final : peer_plugin
{
    bool write_request(peer_request const& r) override { return r.piece == piece_index_t(1); }
};

TEST(transfer_log_lines, a_request_and_a_block_log_the_total_download_rate_also_for_a_plugins_request)
{
    test::bt_fixture f;
    // The made-up block passes unchecked: the connection stays.
    test::allow_peers_on_one_address(f);
    test::raw_peer peer;
    auto const c = f.connected_to(peer);
    // The peer chokes us: only the test's blocks are asked for, and no payload arrives.
    peer.write(test::message("\x0e"));
    ASSERT_TRUE(f.wait_for([&] { return c->is_interesting(); }));
    // The handshakes' protocol bytes and IP overhead make a download rate of their own.
    f.loop.on_network_thread([&] {
        c->add_extension(std::make_shared<requesting_plugin>());
        c->second_tick(1000);
    });
    f.pop_alerts();
    f.loop.on_network_thread([&] {
        ASSERT_TRUE(c->add_request({piece_index_t(0), 0}, {}));
        ASSERT_TRUE(c->add_request({piece_index_t(1), 0}, {}));
        c->send_block_requests();
    });
    ASSERT_TRUE(f.wait_for([&] { return c->download_queue().size() == 2; }));
    auto const lines = peer_log_lines(f);
    for (int piece : {0, 1})
    {
        SCOPED_TRACE(piece);
        EXPECT_TRUE(logged_matching(lines, R"(==> REQUEST \[ piece: )" + std::to_string(piece)
                                               + R"( s: 0 l: 4000 ds: [1-9]\d*B/s dqs: \d+ rqs: )"
                                               + std::to_string(piece + 1) + R"( blk: single \])"));
    }

    peer.write(test::piece_message({piece_index_t(0), 0}, 16384));
    ASSERT_TRUE(f.wait_for([&] { return c->download_queue().size() == 1; }));
    EXPECT_TRUE(
        logged_matching(peer_log_lines(f), R"(<== PIECE \[ piece: 0 s: 0 l: 4000 ds: [1-9]\d* qs: \d+ q: \d+ \])"));
}

TEST(transfer_log_lines, a_written_block_logs_its_write_completion)
{
    test::bt_fixture f;
    test::allow_peers_on_one_address(f);
    test::raw_peer peer;
    auto const c = test::unchoking_seed(f, peer, test::their_id);
    piece_block const asked = test::first_request(f, c);
    peer.write(test::piece_message(asked, test::block_length(asked)));
    ASSERT_TRUE(f.wait_for([&] { return f.t->picker().is_downloaded(asked); }));
    // The write completes once the block leaves the cache.
    f.loop.on_network_thread([&] { f.t->flush_cache(); });
    char expected[100];
    std::snprintf(expected, sizeof(expected), "*** FILE_ASYNC_WRITE_COMPLETE [ piece: %d s: 0 l: %x e: Success ]",
                  static_cast<int>(asked.piece_index), test::block_length(asked));
    auto const lines = peer_log_lines_until(f, [&](std::string const& l) { return l == expected; });
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
}

TEST(transfer_log_lines, a_suggestion_logs_how_many_peers_have_the_piece)
{
    // The picker counts the peer that announced the piece.
    {
        test::bt_fixture f;
        test::raw_peer peer;
        auto const c = f.dialled_by_torrent(peer);
        peer.write(test::have_message(2));
        ASSERT_TRUE(f.wait_for([&] { return c->has_piece(piece_index_t(2)); }));
        f.pop_alerts();
        f.loop.on_network_thread([&] { c->write_suggest(piece_index_t(2)); });
        auto const lines = peer_log_lines(f);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "==> SUGGEST_PIECE [ piece: 2 num_peers: 1 ]"), lines.end());
    }
    // A seed without a picker knows no count.
    {
        auto const tor = test::make_v1_torrent({{"a", 4 * 16384}}, 16384);
        test::seeding_torrent s(tor, {});
        ASSERT_FALSE(s.f.t->has_picker());
        test::raw_peer peer;
        auto const c = s.dial(peer);
        s.f.pop_alerts();
        s.f.loop.on_network_thread([&] { c->write_suggest(piece_index_t(2)); });
        auto const lines = peer_log_lines(s.f);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "==> SUGGEST_PIECE [ piece: 2 num_peers: -1 ]"), lines.end());
    }
}

} // namespace
} // namespace quillon
