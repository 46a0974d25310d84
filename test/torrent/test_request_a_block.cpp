// request_a_block over a fake torrent and connection with a real piece picker.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/request_a_block.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "torrent/picker_blocks.hpp"

using namespace quillon;
using quillon::aux::piece_picker;
using quillon::test::kib;

namespace {

struct pending_block
{
    piece_block block;
};

// Supplies just what request_a_block asks of a torrent, mostly with fixed answers, but the picker
// is real: marking a block there changes what the next call is offered.
struct fake_torrent
{
    fake_torrent(int num_pieces, int piece_length)
        : length(piece_length), p(std::int64_t{num_pieces} * piece_length, piece_length)
    {}

    bool is_seed() const { return seed; }
    bool upload_mode() const { return uploading; }
    bool graceful_pause() const { return false; }
    int piece_length() const { return length; }
    bool are_files_checked() const { return checked; }
    int num_time_critical_pieces() const { return 0; }
    int num_peers() const { return 10; }
    piece_picker& picker() { return p; }
    settings_interface const& settings() const { return pack; }
    aux::counters& counters() { return stats; }
    bool should_post_picker_log() const { return true; }
    // A template because the connection type is not known here. logged_blocks starts at -1, so a
    // pick that found 0 blocks can be told from a log that never ran.
    template <typename Connection>
    void post_picker_log(Connection const&, picker_flags_t flags, std::vector<piece_block> const& blocks)
    {
        logged_flags = flags;
        logged_blocks = static_cast<int>(blocks.size());
    }

    bool seed = false;
    bool uploading = false;
    bool checked = true;
    int length;
    piece_picker p;
    settings_pack pack;
    aux::counters stats;
    picker_flags_t logged_flags;
    int logged_blocks = -1;
};

// Holds the torrent by reference, so the torrent must be declared first and outlive it. By default
// the peer has every piece, does not choke and wants 4 blocks queued, one full piece of 64 KiB.
struct picking_connection
{
    explicit picking_connection(fake_torrent& t, int num_pieces)
        : torrent(t),
          have(num_pieces, true),
          entry(aux::tcp_endpoint(boost::asio::ip::make_address("1.2.3.4"), 6881), true, peer_info::tracker)
    {}

    bool is_disconnecting() const { return false; }
    int desired_queue_size() const { return queue_size; }
    bool endgame() const { return in_endgame; }
    bool is_snubbed() const { return snubbed; }
    std::vector<pending_block> const& download_queue() const { return downloading; }
    std::vector<pending_block> const& request_queue() const { return requests; }
    bool on_parole() const { return entry.on_parole; }
    int prefer_contiguous_blocks() const { return prefer; }
    bool has_peer_choked() const { return choked; }
    typed_bitfield<piece_index_t> const& have_pieces() const { return have; }
    std::vector<piece_index_t> const& allowed_fast() const { return fast; }
    std::vector<piece_index_t> const& suggested_pieces() const { return suggested; }
    int download_payload_rate() const { return rate; }
    aux::picker_options_t picker_options() const { return options; }
    aux::torrent_peer* peer_info_struct() { return &entry; }
    bool should_log(peer_log_alert::direction_t) const { return true; }
    // A member function's implicit this counts as argument 1, so the format string is the fourth
    // and its values start at the fifth. Lines over 255 characters are cut by vsnprintf.
    void peer_log(peer_log_alert::direction_t, peer_log_event, char const* format, ...)
        __attribute__((format(printf, 4, 5)))
    {
        char line[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        log.emplace_back(line);
    }
    // The picker must accept the block first; if it refuses, both lists stay as they were. Blocks
    // added here go into requests and request_flags together, but blocks a test pushes into
    // requests by hand have no flag entry.
    bool add_request(piece_block b, aux::request_flags_t flags)
    {
        if (!torrent.p.mark_as_downloading(b, &entry, options)) return false;
        requests.push_back({b});
        request_flags.push_back(flags);
        return true;
    }
    // Each call is kept, so a test can tell end game switched off from end game never touched.
    void set_endgame(bool e)
    {
        in_endgame = e;
        endgame_calls.push_back(e);
    }

    fake_torrent& torrent;
    typed_bitfield<piece_index_t> have;
    aux::ipv4_peer entry;
    int queue_size = 4;
    bool in_endgame = false;
    bool snubbed = false;
    bool choked = false;
    int prefer = 0;
    int rate = 0;
    aux::picker_options_t options = aux::picker_options::rarest_first;
    std::vector<piece_index_t> fast;
    std::vector<piece_index_t> suggested;
    std::vector<pending_block> downloading;
    std::vector<pending_block> requests;
    std::vector<aux::request_flags_t> request_flags;
    std::vector<bool> endgame_calls;
    std::vector<std::string> log;
};

// Every block of every piece requested by someone else.
void request_everything(fake_torrent& t, int num_pieces, aux::torrent_peer* other)
{
    for (int i = 0; i < num_pieces; ++i)
        for (int b = 0; b < t.p.blocks_in_piece(piece_index_t(i)); ++b)
            t.p.mark_as_downloading({piece_index_t(i), b}, other);
}

} // namespace

TEST(request_a_block, returns_early_without_work)
{
    fake_torrent t(4, 64 * kib);
    t.p.add_seed();
    picking_connection c(t, 4);
    // Each cause is set alone and undone before the next, so each false has one cause. With a
    // queue size of 0 the log line is checked too, because that return comes after the queues are
    // measured.
    t.seed = true;
    EXPECT_FALSE(aux::request_a_block(t, c));
    t.seed = false;
    t.checked = false;
    EXPECT_FALSE(aux::request_a_block(t, c));
    t.checked = true;
    c.queue_size = 0;
    EXPECT_FALSE(aux::request_a_block(t, c));
    EXPECT_EQ(c.log.back(), "dlq: 0 rqq: 0 target: 0 req: 0 endgame: 0");
    EXPECT_TRUE(c.requests.empty());
}

TEST(request_a_block, queues_up_to_the_target)
{
    fake_torrent t(4, 64 * kib);
    t.p.add_seed();
    picking_connection c(t, 4);
    // With both queues empty the target of 4 becomes 4 requests. Enough free blocks were found, so
    // set_endgame is called once, with false.
    EXPECT_TRUE(aux::request_a_block(t, c));
    EXPECT_EQ(c.requests.size(), 4u);
    EXPECT_EQ(c.endgame_calls, std::vector<bool>{false});
    EXPECT_EQ(t.logged_blocks, 4);
    EXPECT_TRUE(t.logged_flags & picker_flags::rarest_first);

    // Snubbed or in end game: one block at most.
    for (bool const snubbed : {true, false})
    {
        fake_torrent u(4, 64 * kib);
        u.p.add_seed();
        picking_connection d(u, 4);
        // Just one of the two states holds in each round, and each alone must cut the wanted queue
        // of 4 to a target of 1.
        d.snubbed = snubbed;
        d.in_endgame = !snubbed;
        aux::request_a_block(u, d);
        EXPECT_EQ(d.requests.size(), 1u) << snubbed;
        EXPECT_EQ(d.log.front(), std::string("dlq: 0 rqq: 0 target: 1 req: 1 endgame: ") + (snubbed ? "0" : "1"));
        // A target given for one pick holds all the same: one more block beside the queued one.
        d.log.clear();
        EXPECT_TRUE(aux::request_a_block(u, d, 2));
        EXPECT_EQ(d.requests.size(), 2u) << snubbed;
        EXPECT_NE(d.requests[0].block, d.requests[1].block);
        // The first pick found enough free blocks, which ended end game.
        EXPECT_EQ(d.log.front(), "dlq: 0 rqq: 1 target: 2 req: 1 endgame: 0");
    }
}

TEST(request_a_block, a_choking_peer_gives_allowed_fast_pieces_only)
{
    fake_torrent t(6, 64 * kib);
    t.p.add_seed();
    picking_connection c(t, 6);
    c.choked = true;
    c.have.clear_bit(piece_index_t(4));
    // Piece 4 is one the peer lacks and piece 9 lies beyond the torrent's 6 pieces, so both must
    // be passed over. Piece 2 alone has the 4 blocks that fill the target.
    c.fast = {piece_index_t(2), piece_index_t(4), piece_index_t(9)};
    EXPECT_TRUE(aux::request_a_block(t, c));
    ASSERT_EQ(c.requests.size(), 4u);
    for (auto const& r : c.requests) EXPECT_EQ(r.block.piece_index, piece_index_t(2));

    // Nothing left to pick from those pieces: not end game.
    c.requests.clear();
    c.endgame_calls.clear();
    // Clearing the list left the picker untouched: the blocks of piece 2 are still marked as
    // requested, so nothing is free. The call returns true all the same, so true does not mean
    // that a block was asked for.
    EXPECT_TRUE(aux::request_a_block(t, c));
    EXPECT_TRUE(c.requests.empty());
    EXPECT_TRUE(c.endgame_calls.empty());
}

TEST(request_a_block, strict_end_game_waits_while_pieces_are_unrequested)
{
    fake_torrent t(4, 64 * kib);
    t.p.add_seed();
    aux::ipv4_peer other(aux::tcp_endpoint(boost::asio::ip::make_address("5.6.7.8"), 1), true, {});
    // The peer has only piece 0, which someone else is downloading; pieces 1-3 are unrequested.
    request_everything(t, 1, &other);
    picking_connection c(t, 4);
    c.have = typed_bitfield<piece_index_t>(4);
    c.have.set_bit(piece_index_t(0));
    // Piece 0 could give a busy block, but pieces 1 to 3 are unrequested, so none is asked for.
    // The connection is still told it is in end game. The settings are the defaults.
    EXPECT_TRUE(aux::request_a_block(t, c));
    EXPECT_TRUE(c.requests.empty());
    EXPECT_EQ(c.endgame_calls, std::vector<bool>{true});
}

TEST(request_a_block, end_game_takes_exactly_one_busy_block)
{
    fake_torrent t(2, 64 * kib);
    t.p.add_seed();
    aux::ipv4_peer other(aux::tcp_endpoint(boost::asio::ip::make_address("5.6.7.8"), 1), true, {});
    request_everything(t, 2, &other);
    picking_connection c(t, 2);
    c.queue_size = 10;
    EXPECT_TRUE(aux::request_a_block(t, c));
    ASSERT_EQ(c.requests.size(), 1u);
    EXPECT_EQ(c.request_flags[0], aux::request_flags::busy);
    // The queue has room for 10 blocks, yet one is taken. Its peer count of 2 is the other peer
    // plus this one: the busy request was added beside the first, not in place of it.
    EXPECT_EQ(t.p.num_peers(c.requests[0].block), 2);
    EXPECT_EQ(c.endgame_calls, std::vector<bool>{true});

    // With something queued already, no busy block.
    picking_connection d(t, 2);
    d.downloading.push_back({piece_block{piece_index_t(0), 0}});
    d.queue_size = 10;
    EXPECT_TRUE(aux::request_a_block(t, d));
    EXPECT_TRUE(d.requests.empty());
}

TEST(request_a_block, a_queued_block_the_picker_counts_free_is_not_asked_for_again)
{
    // One block a piece.
    int const num_pieces = 8;
    fake_torrent t(num_pieces, 16 * kib);
    t.p.add_seed();
    picking_connection c(t, num_pieces);
    c.have = typed_bitfield<piece_index_t>(num_pieces);
    for (int const piece : {1, 3, 5, 6}) c.have.set_bit(piece_index_t(piece));
    // Queued, though the picker counts no peer on them (their requests timed out, say).
    c.downloading.push_back({piece_block{piece_index_t(1), 0}});
    c.requests.push_back({piece_block{piece_index_t(6), 0}});
    // Two queued blocks leave room for 8, so the target cannot be what stops pieces 1 and 6 from
    // being asked for again.
    c.queue_size = 10;

    EXPECT_TRUE(aux::request_a_block(t, c));
    std::vector<piece_index_t> asked;
    // The first entry is the block queued above by hand, so it is skipped. The picker offers
    // pieces of equal rarity in random order, hence the sort.
    for (auto const& r : std::span(c.requests).subspan(1)) asked.push_back(r.block.piece_index);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<piece_index_t>{piece_index_t(3), piece_index_t(5)}));
    for (char const* line : {"not_picking: 1,0 already in queue", "not_picking: 6,0 already in queue"})
        EXPECT_EQ(std::count(c.log.begin(), c.log.end(), line), 1) << line;
}

TEST(request_a_block, fast_peers_prefer_whole_pieces)
{
    struct row
    {
        int piece_length;
        int expected_prefer;
    };
    // A 256 KiB piece has 16 blocks, so 112 is seven whole pieces. A 4096 KiB piece has 256
    // blocks, and at the same rate no preference is made: only the target of 4 is asked for.
    for (auto const r : {row{256 * kib, 112}, row{4096 * kib, 0}})
    {
        fake_torrent t(16, r.piece_length);
        t.p.add_seed();
        picking_connection c(t, 16);
        c.rate = 100 * kib;
        aux::request_a_block(t, c);
        // log[0] is the line on the queues, so the pick is described in the second line.
        EXPECT_EQ(c.log[1], "prefer_contiguous: " + std::to_string(r.expected_prefer)
                                + " picked: " + std::to_string(r.expected_prefer == 0 ? 4 : 112))
            << r.piece_length;
        // A preference keeps the walk going past the target for the free blocks picked.
        EXPECT_EQ(c.requests.size(), r.expected_prefer == 0 ? 4u : 112u);
    }
    // A peer on parole asks for single blocks.
    fake_torrent t(16, 256 * kib);
    t.p.add_seed();
    picking_connection c(t, 16);
    c.rate = 100 * kib;
    // Piece length and rate equal those of the first row, so parole is the one thing that differs.
    c.entry.on_parole = 1;
    aux::request_a_block(t, c);
    EXPECT_EQ(c.log[1].substr(0, 20), "prefer_contiguous: 1");
}
