// Blocks of pieces with a deadline asked of the fastest connections: the candidates' order, the
// pieces due too late to ask for yet, blocks already on their way, connections set aside, and the
// requests of other pieces dropped when the first deadline is set.
#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quillon/aux/session_impl.hpp"
#include "support/metadata_fixtures.hpp"
#include "torrent/torrent_files.hpp"
#include "torrent/torrent_peers.hpp"
#include "torrent/torrent_probe.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using namespace std::chrono_literals;
using aux::request_flags_t;
namespace request_flags = aux::request_flags;

// Four pieces of four blocks.
add_torrent_params four_block_pieces()
{
    std::string const info = test::dict({{"length", test::num(4 * 65536)},
                                         {"name", test::str("four")},
                                         {"piece length", test::num(65536)},
                                         {"pieces", test::str(std::string(80, 'h'))}});
    error_code ec;
    std::shared_ptr<torrent_info> ti = test::parse(info, ec);
    EXPECT_FALSE(ec) << ec.message();
    return test::params_for(std::move(ti));
}

// A connection the torrent may ask for time-critical blocks. Its queues are real vectors, a block
// it takes is marked in the picker as a real connection marks it, and each time-critical block
// queued on it adds `per_block` to the time it needs.
class downloader : public test::torrent_connection
{
public:
    using torrent_connection::torrent_connection;

    std::span<aux::requested_block const> outstanding_blocks() const override { return sent; }
    std::span<aux::requested_block const> queued_blocks() const override { return queued; }
    bool add_request(piece_block const& b, request_flags_t flags) override
    {
        if (refused_piece == b.piece_index) return false;
        if (!torrent.lock()->picker().mark_as_downloading(b, entry)) return false;
        requests.emplace_back(b, flags);
        if (flags & request_flags::time_critical)
            queued.insert(queued.begin() + time_critical++, aux::requested_block(b));
        else
            queued.push_back(aux::requested_block(b));
        return true;
    }
    bool make_time_critical(piece_block const& b) override
    {
        moved.push_back(b);
        return false;
    }
    bool can_request_time_critical() const override { return takes_time_critical && int(queued.size()) < room; }
    time_duration download_queue_time(int extra_bytes) const override
    {
        return busy_for + per_block * (time_critical + (extra_bytes > 0 ? 1 : 0));
    }

    // The block indexes it was asked for, in order.
    std::vector<int> blocks_asked() const
    {
        std::vector<int> out;
        for (auto const& r : requests) out.push_back(r.first.block_index);
        return out;
    }

    std::vector<std::pair<piece_block, request_flags_t>> requests;
    std::vector<piece_block> moved;
    std::vector<aux::requested_block> sent;
    std::vector<aux::requested_block> queued;
    int time_critical = 0;
    bool takes_time_critical = true;
    int room = 100;
    piece_index_t refused_piece{-1};
    time_duration busy_for{};
    time_duration per_block = 100ms;
};

struct time_critical_torrent
{
    time_critical_torrent()
    {
        loop.on_network_thread([&] { t->set_state(torrent_status::downloading); });
    }
    // The session does not own the torrent: a ticked torrent keeps its loop busy until aborted.
    ~time_critical_torrent()
    {
        loop.on_network_thread([&] { t->abort(); });
    }

    // A connection that has every piece (or none) and needs `busy_for` for what it has queued.
    std::shared_ptr<downloader> connect(time_duration busy_for, bool has_pieces = true)
    {
        std::string const address = "10.0.0." + std::to_string(++peers);
        auto c = test::attach<downloader>(*loop.impl, t, address.c_str());
        c->busy_for = busy_for;
        c->set_peer_has(std::vector<bool>(4, has_pieces));
        return c;
    }

    test::network_loop loop;
    std::shared_ptr<test::torrent_probe> t = test::make_probe(loop, four_block_pieces());
    int peers = 0;
};

TEST(torrent_time_critical, the_fastest_candidates_get_the_blocks_until_two_seconds_are_queued)
{
    struct row
    {
        char const* name;
        // Per connection: the time it needs already (ms) and whether it has the piece.
        std::vector<std::pair<int, bool>> connections;
        // Per connection: the blocks of piece 0 it is asked for.
        std::vector<std::vector<int>> asked;
    };
    // n connections 100 ms apart, of which only the slowest has the piece.
    auto const slowest_alone = [](char const* name, int n, std::vector<int> asked) {
        row r{name, {}, std::vector<std::vector<int>>(std::size_t(n))};
        for (int i = 0; i < n; ++i) r.connections.emplace_back(i * 100, i == n - 1);
        r.asked.back() = std::move(asked);
        return r;
    };
    std::vector<row> const rows = {
        // Each block moves its taker behind the others as it becomes the slower.
        {"fastest first", {{200, true}, {50, true}, {100, true}}, {{}, {0, 2}, {1, 3}}},
        {"nothing past two seconds", {{1900, true}}, {{0, 1}}},
        {"only peers with the piece", {{50, false}, {300, true}}, {{}, {0, 1, 2, 3}}},
        // Of ten, the slowest is left out; of nine, none is.
        slowest_alone("the slowest of ten left out", 10, {}),
        slowest_alone("none of nine left out", 9, {0, 1, 2, 3}),
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        time_critical_torrent s;
        std::vector<std::shared_ptr<downloader>> connections;
        s.loop.on_network_thread([&] {
            for (auto const& [ms, has] : r.connections)
                connections.push_back(s.connect(std::chrono::milliseconds(ms), has));
            s.t->set_piece_deadline(piece_index_t(0), 100, {});
            s.t->request_time_critical_pieces();
        });
        ASSERT_EQ(connections.size(), r.asked.size());
        for (std::size_t i = 0; i < connections.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(connections[i]->blocks_asked(), r.asked[i]);
            for (auto const& [block, flags] : connections[i]->requests)
            {
                EXPECT_EQ(block.piece_index, piece_index_t(0));
                EXPECT_EQ(flags, request_flags::time_critical);
            }
            // The requests go out once per connection, at the end of the pass.
            EXPECT_EQ(connections[i]->block_request_sends, r.asked[i].empty() ? 0 : 1);
        }
    }
}

TEST(torrent_time_critical, pieces_due_later_than_a_piece_takes_wait_for_a_later_second)
{
    struct row
    {
        char const* name;
        // Milliseconds a piece took on average, and how much that varies.
        int average;
        int deviation;
        // Deadlines of pieces 0, 1 and 2, in milliseconds from now.
        int deadlines[3];
        std::vector<int> asked;
    };
    std::vector<row> const rows = {
        // The soonest piece is asked for however far its deadline.
        {"the first always", 0, 0, {5000, 6000, 7000}, {0}},
        {"within a second", 0, 0, {100, 900, 1500}, {0, 1}},
        // average + 4 x deviation + 1 s: 4 s.
        {"a slow torrent looks further", 1000, 500, {3500, 100, 4500}, {1, 0}},
        // Four deviations pass the int range: the horizon is still ahead, some 28 days.
        {"a horizon beyond the int range", 1000, 600000000, {3500, 100, 4500}, {1, 0, 2}},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        time_critical_torrent s;
        std::shared_ptr<downloader> c;
        s.loop.on_network_thread([&] {
            c = s.connect(0ms);
            c->per_block = 1ms;
            s.t->m_piece_time.average = r.average;
            s.t->m_piece_time.deviation = r.deviation;
            for (int p = 0; p < 3; ++p) s.t->set_piece_deadline(piece_index_t(p), r.deadlines[p], {});
            s.t->request_time_critical_pieces();
        });
        std::vector<int> pieces;
        for (auto const& request : c->requests)
        {
            int const p = static_cast<int>(request.first.piece_index);
            if (pieces.empty() || pieces.back() != p) pieces.push_back(p);
        }
        EXPECT_EQ(pieces, r.asked);
        // Whole pieces: every block of each.
        EXPECT_EQ(c->requests.size(), r.asked.size() * 4);
    }
}

TEST(torrent_time_critical, blocks_on_their_way_too_long_are_asked_of_another_peer_least_asked_first)
{
    time_critical_torrent s;
    std::shared_ptr<downloader> c;
    time_point const long_ago = clock_type::now() - 10s;
    s.loop.on_network_thread([&] {
        c = s.connect(0ms);
        s.t->set_piece_deadline(piece_index_t(0), 100, {});
        // Someone else has every block; block 2 from three peers.
        auto& picker = s.t->picker();
        for (int b = 0; b < 4; ++b) picker.mark_as_downloading({piece_index_t(0), b}, nullptr);
        for (int i = 0; i < 2; ++i) picker.mark_as_downloading({piece_index_t(0), 2}, nullptr);

        // Nothing is free and nothing has been late yet.
        s.t->request_time_critical_pieces();
        EXPECT_TRUE(c->requests.empty());

        // Last asked 10 s ago with pieces taking 5 s: blocks asked of up to two peers may be asked again.
        s.t->m_piece_time.average = 5000;
        s.t->m_time_critical_pieces.front().last_requested = long_ago;
        s.t->request_time_critical_pieces();
    });
    request_flags_t const busy = request_flags::time_critical | request_flags::busy;
    std::vector<std::pair<piece_block, request_flags_t>> const expected = {
        {{piece_index_t(0), 0}, busy}, {{piece_index_t(0), 1}, busy}, {{piece_index_t(0), 3}, busy}};
    EXPECT_EQ(c->requests, expected);
    // Block 0 came round again: already queued here, it is moved up; refused, the peer is set aside.
    EXPECT_EQ(c->moved, (std::vector<piece_block>{piece_block{piece_index_t(0), 0}}));
    s.loop.on_network_thread([&] {
        auto const& entry = s.t->m_time_critical_pieces.front();
        // A busy block does not count as the piece being asked for again.
        EXPECT_EQ(entry.last_requested, long_ago);
        EXPECT_NE(entry.first_requested, time_point::min());
    });
}

TEST(torrent_time_critical, a_peer_set_aside_for_one_piece_is_a_candidate_for_the_next)
{
    struct row
    {
        char const* name;
        // What keeps the fastest peer from taking block 0 of piece 0.
        void (*hold_back)(downloader&);
    };
    row const rows[] = {
        // Asked of it before, timed out and given back to the picker.
        {"already asked of it",
         [](downloader& c) {
             aux::requested_block late(piece_block{piece_index_t(0), 0});
             late.timed_out = 1;
             c.sent.push_back(late);
         }},
        {"it refuses", [](downloader& c) { c.refused_piece = piece_index_t(0); }},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        time_critical_torrent s;
        std::shared_ptr<downloader> fast;
        std::shared_ptr<downloader> slow;
        s.loop.on_network_thread([&] {
            fast = s.connect(0ms);
            slow = s.connect(500ms);
            r.hold_back(*fast);
            s.t->set_piece_deadline(piece_index_t(0), 100, {});
            s.t->set_piece_deadline(piece_index_t(1), 200, {});
            s.t->request_time_critical_pieces();
        });
        std::vector<std::pair<piece_block, request_flags_t>> fast_expected;
        std::vector<std::pair<piece_block, request_flags_t>> slow_expected;
        for (int b = 0; b < 4; ++b)
        {
            slow_expected.push_back({{piece_index_t(0), b}, request_flags::time_critical});
            fast_expected.push_back({{piece_index_t(1), b}, request_flags::time_critical});
        }
        EXPECT_EQ(slow->requests, slow_expected);
        EXPECT_EQ(fast->requests, fast_expected);
    }
}

TEST(torrent_time_critical, a_torrent_in_upload_mode_or_pausing_gracefully_asks_for_nothing)
{
    for (bool graceful : {false, true})
    {
        time_critical_torrent s;
        std::shared_ptr<downloader> c;
        s.loop.on_network_thread([&] {
            c = s.connect(0ms);
            s.t->set_piece_deadline(piece_index_t(1), 1000, {});
            if (graceful)
                s.t->pause(graceful_pause);
            else
                s.t->set_upload_mode(true);
            c->requests.clear();
            s.t->second_tick(1000);
        });
        EXPECT_TRUE(c->requests.empty()) << (graceful ? "graceful pause" : "upload mode");
    }
}

TEST(torrent_time_critical, the_first_deadline_cancels_the_requests_of_other_pieces)
{
    time_critical_torrent s;
    struct canceller : downloader
    {
        using downloader::downloader;
        void cancel_request(piece_block const& b, bool force) override { cancelled.emplace_back(b, force); }
        std::vector<std::pair<piece_block, bool>> cancelled;
    };
    std::shared_ptr<canceller> c;
    auto const block = [](int piece, int b) { return piece_block{piece_index_t(piece), b}; };
    s.loop.on_network_thread([&] {
        c = test::attach<canceller>(*s.loop.impl, s.t);
        auto sent = [&](piece_block b, bool timed_out, bool not_wanted) {
            aux::requested_block r(b);
            r.timed_out = timed_out ? 1 : 0;
            r.not_wanted = not_wanted ? 1 : 0;
            c->sent.push_back(r);
        };
        sent(block(2, 0), false, false);
        sent(block(1, 0), false, false);
        // Already given up on: nothing to cancel.
        sent(block(1, 1), true, false);
        sent(block(3, 0), false, true);
        c->queued = {aux::requested_block(block(2, 1)), aux::requested_block(block(1, 2)),
                     aux::requested_block(block(3, 1))};
        s.t->set_piece_deadline(piece_index_t(2), 1000, {});
        s.t->set_piece_deadline(piece_index_t(3), 2000, {});
    });
    // Posted by the first deadline; the second posts nothing more.
    s.loop.on_network_thread([] {});
    // Piece 3 is time-critical by the time the cancel runs.
    std::vector<std::pair<piece_block, bool>> const expected = {{block(1, 0), true}, {block(1, 2), true}};
    EXPECT_EQ(c->cancelled, expected);
}

} // namespace
} // namespace quillon
