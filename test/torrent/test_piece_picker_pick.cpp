// pick_pieces: the stages, their reason flags and loop counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/allocation_counter.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/piece_picker.hpp"
#include "torrent/piece_picker_inspector.hpp"
#include "torrent/picker_blocks.hpp"

using namespace quillon;
using quillon::aux::piece_picker;
using quillon::aux::piece_picker_inspector;
using quillon::test::blk;
using quillon::test::kib;
namespace opt = quillon::aux::picker_options;

namespace {

// Two made-up addresses with no object behind them. The picker may compare them with each other
// and with null, but a pick that read through one would crash.
auto* const us = reinterpret_cast<aux::torrent_peer*>(0x1000);
auto* const other = reinterpret_cast<aux::torrent_peer*>(0x2000);

typed_bitfield<piece_index_t> all_pieces(int n) { return typed_bitfield<piece_index_t>(n, true); }

struct pick_result
{
    std::vector<piece_block> blocks;
    picker_flags_t reason;
};

// The counters are shared by the picks made through one fixture and never reset, so a loop count
// read after a later pick is a running total.
struct pick_fixture
{
    aux::counters counters;

    // The picked blocks are not marked as downloading here, so a second pick meets the same picker
    // unless the test changes it in between. The inspector check fails a pick that returns the
    // right blocks but leaves the picker's books inconsistent.
    pick_result pick(piece_picker& p, typed_bitfield<piece_index_t> const& has, int num_blocks,
                     aux::picker_options_t options, int prefer = 0, int num_peers = 10,
                     std::vector<piece_index_t> const& suggested = {}, aux::torrent_peer* peer = us)
    {
        pick_result r;
        r.reason = p.pick_pieces(has, r.blocks, num_blocks, prefer, peer, options, suggested, num_peers, counters);
        piece_picker_inspector{p}.check();
        return r;
    }
    std::int64_t counter(int index) const { return counters[index]; }
};

std::set<int> pieces_of(std::vector<piece_block> const& blocks)
{
    std::set<int> out;
    for (auto const& b : blocks) out.insert(int(b.piece_index));
    return out;
}

} // namespace

TEST(piece_picker_pick, partial_pressure_forces_partials)
{
    // 64 blocks per piece, 10 peers: 16 partial pieces are more than 15.
    for (int const partials : {15, 16})
    {
        pick_fixture f;
        piece_picker p(40 * 1024 * kib, 1024 * kib);
        p.add_availability(all_pieces(40));
        for (int i = 0; i < partials; ++i) p.mark_as_downloading(blk(i, 0), other);
        // The preference of 8 is there to be dropped: 15 partials keep prefer_contiguous in the
        // reason, 16 replace it, although the caller asked for rarest_first only.
        auto const r = f.pick(p, all_pieces(40), 4, opt::rarest_first, 8);
        bool const forced = partials == 16;
        EXPECT_EQ(bool(r.reason & picker_flags::partial_ratio), forced) << partials;
        EXPECT_EQ(bool(r.reason & picker_flags::prioritize_partials), forced) << partials;
        EXPECT_EQ(bool(r.reason & picker_flags::prefer_contiguous), !forced) << partials;
        // Every entry of queue 0 is looked at.
        EXPECT_EQ(f.counter(aux::counters::piece_picker_partial_loops), forced ? 16 : 0);
        if (forced)
        {
            EXPECT_LT(int(r.blocks.front().piece_index), 16);
        }
    }
    // 100 peers: 33 partial pieces of 64 blocks (2112 blocks) force, 32 (2048) do not.
    for (int const partials : {32, 33})
    {
        pick_fixture f;
        piece_picker p(40 * 1024 * kib, 1024 * kib);
        p.add_availability(all_pieces(40));
        for (int i = 0; i < partials; ++i) p.mark_as_downloading(blk(i, 0), other);
        // 32 partials are twice what forced the mode with 10 peers and still do not force it with
        // 100: the piece bound grows with the peers, and here the block total decides.
        auto const r = f.pick(p, all_pieces(40), 4, opt::rarest_first, 0, 100);
        EXPECT_EQ(bool(r.reason & picker_flags::partial_ratio), partials == 33) << partials;
    }
}

TEST(piece_picker_pick, rarest_first_takes_the_rarest_piece)
{
    pick_fixture f;
    piece_picker p(8 * 64 * kib, 64 * kib);
    p.add_availability(all_pieces(8));
    // Piece 5 stays at availability 1 while the other seven get 2, so it alone is rarest. It holds
    // 4 blocks, exactly the number asked for, so one piece fills the pick.
    for (int i = 0; i < 8; ++i)
        if (i != 5) p.add_availability(piece_index_t(i));
    auto const r = f.pick(p, all_pieces(8), 4, opt::rarest_first);
    EXPECT_EQ(r.reason, picker_flags::rarest_first);
    ASSERT_EQ(r.blocks.size(), 4u);
    for (int b = 0; b < 4; ++b) EXPECT_EQ(r.blocks[static_cast<std::size_t>(b)], blk(5, b));
    // One piece was enough. The count is read before the reverse pick because both share the
    // counters.
    EXPECT_EQ(f.counter(aux::counters::piece_picker_rare_loops), 1);

    // Reverse: the most common first.
    auto const rev = f.pick(p, all_pieces(8), 4, opt::rarest_first | opt::reverse);
    EXPECT_EQ(rev.reason, picker_flags::reverse_rarest_first);
    EXPECT_NE(int(rev.blocks.front().piece_index), 5);
}

TEST(piece_picker_pick, suggested_pieces_come_first)
{
    pick_fixture f;
    piece_picker p(8 * 16 * kib, 16 * kib);
    p.add_seed();
    typed_bitfield<piece_index_t> has(8);
    has.set_bit(piece_index_t(3));
    has.set_bit(piece_index_t(6));
    // Of the two suggestions the peer has only piece 6. A piece here is a single block, so that
    // suggestion fills the request of 1 and rarest-first never adds its flag to the reason.
    auto const r = f.pick(p, has, 1, opt::rarest_first, 0, 10, {piece_index_t(1), piece_index_t(6)});
    EXPECT_EQ(r.reason, picker_flags::suggested_pieces);
    ASSERT_EQ(r.blocks.size(), 1u);
    EXPECT_EQ(r.blocks[0], blk(6, 0));
    // The piece the peer lacks is counted too.
    EXPECT_EQ(f.counter(aux::counters::piece_picker_suggest_loops), 2);
}

TEST(piece_picker_pick, sequential_order_both_ways)
{
    pick_fixture f;
    piece_picker p(10 * 32 * kib, 32 * kib);
    p.add_availability(all_pieces(10));
    auto const r = f.pick(p, all_pieces(10), 5, opt::sequential);
    EXPECT_EQ(r.reason, picker_flags::sequential_pieces);
    std::vector<piece_block> const forward = {blk(0, 0), blk(0, 1), blk(1, 0), blk(1, 1), blk(2, 0)};
    EXPECT_EQ(r.blocks, forward);

    auto const rev = f.pick(p, all_pieces(10), 2, opt::sequential | opt::reverse);
    EXPECT_EQ(rev.reason, picker_flags::reverse_sequential);
    std::vector<piece_block> const backward = {blk(9, 0), blk(9, 1)};
    EXPECT_EQ(rev.blocks, backward);

    // Priority 7 pieces are taken before the cursor range.
    p.set_piece_priority(piece_index_t(6), 7);
    // Piece 6 has 2 blocks and 2 are asked for, so the priority stage fills the pick and the
    // reason holds no sequential_pieces flag.
    auto const prio = f.pick(p, all_pieces(10), 2, opt::sequential);
    EXPECT_EQ(prio.reason, picker_flags::prio_sequential_pieces);
    EXPECT_EQ(prio.blocks.front(), blk(6, 0));
}

TEST(piece_picker_pick, busy_partials_are_only_a_backup)
{
    // Piece 0 has blocks 0 and 2 requested by another peer: the longest free run is 1 block.
    for (bool const prioritize : {false, true})
    {
        pick_fixture f;
        piece_picker p(2 * 64 * kib, 64 * kib);
        p.add_availability(all_pieces(2));
        p.mark_as_downloading(blk(0, 0), other);
        p.mark_as_downloading(blk(0, 2), other);
        p.mark_as_downloading(blk(1, 0), other);
        p.mark_as_downloading(blk(1, 1), other);
        p.mark_as_downloading(blk(1, 2), other);
        p.mark_as_downloading(blk(1, 3), other);
        // The peer lacks piece 1, whose blocks are all requested anyway, so piece 0 is the only
        // source. Its free blocks 1 and 3 are not adjacent and cannot meet the preference of 2.
        typed_bitfield<piece_index_t> has(2);
        has.set_bit(piece_index_t(0));
        auto options = opt::rarest_first;
        if (prioritize) options |= opt::prioritize_partials;
        auto const r = f.pick(p, has, 2, options, 2);
        std::vector<piece_block> const expected = {blk(0, 1), blk(0, 3)};
        EXPECT_EQ(r.blocks, expected) << prioritize;
        // Both rounds return the same blocks by different ways: without prioritize_partials the
        // piece is set aside for its short run and used only once the other stages come up short.
        EXPECT_EQ(bool(r.reason & picker_flags::backup1), !prioritize);
    }
}

TEST(piece_picker_pick, parole_peers_get_no_shared_partial_and_no_end_game)
{
    pick_fixture f;
    piece_picker p(1 * 64 * kib, 64 * kib);
    p.add_availability(all_pieces(1));
    p.mark_as_downloading(blk(0, 0), other);
    // Three blocks are free, but the other peer has requested from this piece, and if a shared
    // piece failed its hash the bad data could not be pinned on one peer.
    auto const parole = f.pick(p, all_pieces(1), 4, opt::rarest_first | opt::on_parole);
    EXPECT_TRUE(parole.blocks.empty());

    auto const normal = f.pick(p, all_pieces(1), 4, opt::rarest_first);
    std::vector<piece_block> const free_blocks = {blk(0, 1), blk(0, 2), blk(0, 3)};
    EXPECT_EQ(normal.blocks, free_blocks);

    // Everything requested: the end game offers one block of another peer, parole gets nothing.
    for (int b = 1; b < 4; ++b) p.mark_as_downloading(blk(0, b), b == 3 ? us : other);
    // Blocks 0 to 2 are now with the other peer and block 3 with this one. Nothing is free, so the
    // pick falls back to doubling a request: a single block although 4 were asked for, and not
    // block 3, which this peer is already fetching.
    auto const end_game = f.pick(p, all_pieces(1), 4, opt::rarest_first);
    EXPECT_TRUE(end_game.reason & picker_flags::end_game);
    ASSERT_EQ(end_game.blocks.size(), 1u);
    EXPECT_NE(end_game.blocks[0], blk(0, 3));
    EXPECT_EQ(f.counter(aux::counters::piece_picker_busy_loops), 1);
    EXPECT_TRUE(f.pick(p, all_pieces(1), 4, opt::rarest_first | opt::on_parole).blocks.empty());

    // Only blocks requested by this peer: nothing.
    piece_picker q(1 * 32 * kib, 32 * kib);
    q.add_availability(all_pieces(1));
    q.mark_as_downloading(blk(0, 0), us);
    q.mark_as_downloading(blk(0, 1), us);
    EXPECT_TRUE(f.pick(q, all_pieces(1), 4, opt::rarest_first).blocks.empty());
}

TEST(piece_picker_pick, random_pass_visits_each_piece_once)
{
    pick_fixture f;
    piece_picker p(20 * 16 * kib, 16 * kib);
    p.add_seed();
    // Empty options ask for neither rarest-first nor sequential order, which leaves the random
    // pass. The peer has no piece, so the walk must end by itself: 20 steps, once round, with
    // backup1 noted although nothing was found.
    auto const none = f.pick(p, typed_bitfield<piece_index_t>(20), 4, {});
    EXPECT_TRUE(none.blocks.empty());
    EXPECT_EQ(none.reason, picker_flags::backup1);
    EXPECT_EQ(f.counter(aux::counters::piece_picker_rand_start_loops), 20);

    auto const some = f.pick(p, all_pieces(20), 20, {});
    EXPECT_EQ(some.reason, picker_flags::random_pieces);
    EXPECT_EQ(pieces_of(some.blocks).size(), 20u);

    // Contiguous runs: whole neighbouring pieces.
    piece_picker q(20 * 32 * kib, 32 * kib);
    q.add_seed();
    auto const run = f.pick(q, all_pieces(20), 4, {}, 4);
    EXPECT_EQ(run.blocks.size(), 4u);
    auto const ps = pieces_of(run.blocks);
    ASSERT_EQ(ps.size(), 2u);
    // A difference of 1 means true neighbours; a run that wrapped from piece 19 to piece 0 would
    // give 19.
    EXPECT_EQ(*ps.rbegin() - *ps.begin(), 1);
    EXPECT_EQ(f.counter(aux::counters::piece_picker_rand_loops), 4);
}

TEST(piece_picker_pick, extent_affinity_keeps_to_started_extents)
{
    // 16 blocks per piece: extents of 16 pieces.
    pick_fixture f;
    piece_picker p(64 * 256 * kib, 256 * kib);
    p.add_availability(all_pieces(64));
    // Pieces 40 to 43 stay at availability 1 and lie in extent 2 (pieces 32 to 47), so rarity and
    // affinity pull in different directions.
    for (int i = 0; i < 64; ++i)
        if (i < 40 || i > 43) p.add_availability(piece_index_t(i));
    // Marking with the affinity option records the extent of the piece: 50 / 16 = 3, which covers
    // pieces 48 to 63.
    p.mark_as_downloading(blk(50, 0), other, opt::piece_extent_affinity);
    EXPECT_EQ(piece_picker_inspector{p}.recent_extents(), std::vector<int>{3});
    auto const r = f.pick(p, all_pieces(64), 16, opt::rarest_first | opt::piece_extent_affinity);
    EXPECT_TRUE(r.reason & picker_flags::extent_affinity);
    EXPECT_GE(int(r.blocks.front().piece_index), 48);
    // Without affinity the rarest (40-43) come first.
    auto const plain = f.pick(p, all_pieces(64), 16, opt::rarest_first);
    EXPECT_GE(int(plain.blocks.front().piece_index), 40);
    EXPECT_LE(int(plain.blocks.front().piece_index), 43);
}

TEST(piece_picker_pick, locked_pieces_give_no_blocks)
{
    pick_fixture f;
    piece_picker p(1 * 64 * kib, 64 * kib);
    p.add_availability(all_pieces(1));
    // One block is finished and blocks 1 to 3 are still open, just the kind of piece
    // prioritize_partials favours. The lock is what keeps it from being picked.
    p.mark_as_finished(blk(0, 0), other);
    p.lock_piece(piece_index_t(0));
    EXPECT_TRUE(f.pick(p, all_pieces(1), 4, opt::rarest_first | opt::prioritize_partials).blocks.empty());
}

TEST(piece_picker_pick, warm_picks_allocate_nothing)
{
    pick_fixture f;
    piece_picker p(64 * 64 * kib, 64 * kib);
    p.add_availability(all_pieces(64));
    for (int i = 0; i < 64; i += 3) p.add_availability(piece_index_t(i));
    for (int i = 0; i < 8; ++i) p.mark_as_downloading(blk(i, 0), other);
    auto const has = all_pieces(64);
    std::vector<piece_block> out;
    out.reserve(64);
    std::vector<piece_index_t> const suggested = {piece_index_t(5)};
    auto const options = {opt::rarest_first, opt::rarest_first | opt::prioritize_partials, aux::picker_options_t{},
                          opt::sequential, opt::rarest_first | opt::reverse};
    // A first pass over the option sets lets the vectors involved reach their working size. The
    // counter is made only after it, so growth on first use is not held against the picks.
    for (auto const o : options) p.pick_pieces(has, out, 32, 4, us, o, suggested, 2, f.counters);
    quillon::test::allocation_counter counter;
    for (int round = 0; round < 20; ++round)
    {
        for (auto const o : options)
        {
            out.clear();
            p.pick_pieces(has, out, 32, round % 2 == 0 ? 0 : 4, us, o, suggested, 2, f.counters);
        }
    }
    EXPECT_EQ(counter.count(), 0);
}

// The random pass spends its run preference below 0 on a first whole piece; every open piece
// after it is still taken, and whole, even past the blocks asked for.
TEST(piece_picker_pick, random_runs_past_their_preference)
{
    struct row
    {
        int num_blocks;
        std::size_t blocks;
        std::size_t pieces;
    };
    // A piece has 4 blocks. Asking for 6 takes 4 from the first piece, leaving 2, and the second
    // still comes whole: 8 blocks from 2 pieces. Asking for 12 takes the three pieces exactly.
    for (row const r : {row{12, 12, 3}, row{6, 8, 2}})
    {
        SCOPED_TRACE(r.num_blocks);
        pick_fixture f;
        piece_picker p(3 * 64 * kib, 64 * kib);
        p.add_seed();
        auto const picked = f.pick(p, all_pieces(3), r.num_blocks, {}, 2);
        EXPECT_EQ(picked.blocks.size(), r.blocks);
        EXPECT_EQ(pieces_of(picked.blocks).size(), r.pieces);
    }
}

TEST(piece_picker_pick, order_within_a_bucket_is_random)
{
    piece_picker p(64 * 16 * kib, 16 * kib);
    p.add_seed();
    piece_picker_inspector in{p};
    std::set<std::vector<int>> orders;
    // The 64 pieces have the same availability and priority and so share one bucket. Eight equal
    // shuffles in a row out of 64! possible orders are practically impossible, and the loop ends
    // at the second distinct one.
    for (int i = 0; i < 8 && orders.size() < 2; ++i)
    {
        in.rebuild();
        orders.insert(in.pieces_by_priority());
    }
    EXPECT_EQ(orders.size(), 2u);
}
