// The piece picker's records: sizes, availability and buckets, priorities, had counters, cursors,
// and long random sequences checked against a recount after every step.
#include <gtest/gtest.h>

#include <random>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/piece_picker.hpp"
#include "quillon/error_code.hpp"
#include "torrent/piece_picker_inspector.hpp"
#include "torrent/picker_blocks.hpp"

using namespace quillon;
using quillon::aux::piece_picker;
using quillon::aux::piece_picker_inspector;
using quillon::test::kib;

namespace {

// Sets bits 0 to count - 1, so count must not exceed size. With count equal to size the picker
// takes the result for a seed, which several tests below rely on.
typed_bitfield<piece_index_t> first_bits(int size, int count)
{
    typed_bitfield<piece_index_t> b(size);
    for (int i = 0; i < count; ++i) b.set_bit(piece_index_t(i));
    return b;
}

} // namespace

TEST(piece_picker, sizes_and_blocks)
{
    struct row
    {
        std::int64_t total;
        int piece_size;
        int pieces;
        int blocks_per_piece;
        int last_blocks;
    };
    // A single byte past a piece boundary opens another piece: 64 KiB + 1 in pieces of 32 KiB
    // gives three, the last with one block. The final row is 32767 blocks of 16 KiB, the largest
    // piece accepted here.
    row const rows[] = {
        {64 * kib, 8 * kib, 8, 1, 1},  {64 * kib, 32 * kib, 2, 2, 2},           {64 * kib + 1, 32 * kib, 3, 2, 1},
        {48 * kib, 32 * kib, 2, 2, 1}, {536854528, 536854528, 1, 32767, 32767},
    };
    for (auto const& r : rows)
    {
        piece_picker p(r.total, r.piece_size);
        EXPECT_EQ(p.num_pieces(), r.pieces) << r.piece_size;
        EXPECT_EQ(p.blocks_per_piece(), r.blocks_per_piece) << r.piece_size;
        EXPECT_EQ(p.blocks_in_last_piece(), r.last_blocks) << r.piece_size;
        EXPECT_EQ(p.blocks_in_piece(piece_index_t(r.pieces - 1)), r.last_blocks);
        piece_picker_inspector{p}.check();
    }
}

TEST(piece_picker, too_many_blocks_per_piece_is_an_invalid_piece_size)
{
    // 536870912 bytes are 32768 blocks of 16 KiB, one more than the largest piece accepted in the
    // test above.
    for (std::int64_t const size : {std::int64_t{536870912}, std::int64_t{1} << 30})
    {
        // The exception is caught by hand because its code, number and text are all checked. The
        // failure is recorded only if the constructor returns.
        try
        {
            piece_picker p(size, static_cast<int>(size));
            ADD_FAILURE() << size;
        }
        catch (system_error const& e)
        {
            EXPECT_EQ(e.code(), errors::make_error_code(errors::invalid_piece_size));
            EXPECT_EQ(e.code().value(), 48);
            EXPECT_EQ(e.code().message(), "invalid piece size");
        }
    }
    EXPECT_THROW(piece_picker(100, 0), system_error);
}

TEST(piece_picker, pick_priority_worked_values)
{
    piece_picker p(10 * 16 * kib, 16 * kib);
    piece_picker_inspector in{p};
    p.add_availability(piece_index_t(0));
    p.add_availability(piece_index_t(0));
    // The values in this test fit (peer count + 1) * (8 - priority) * 3, less 2 for an untouched
    // piece and less 3 for a partly downloaded one. Two peers at priority 4 give 3 * 4 * 3 - 2 =
    // 34.
    EXPECT_EQ(in.pick_priority(0), 34);
    EXPECT_TRUE(p.mark_as_downloading({piece_index_t(0), 0}, nullptr));
    // A one-block piece with its block requested is full, so not pickable.
    EXPECT_EQ(in.pick_priority(0), -1);

    piece_picker q(10 * 32 * kib, 32 * kib);
    piece_picker_inspector qin{q};
    q.add_availability(piece_index_t(1));
    q.add_availability(piece_index_t(1));
    EXPECT_TRUE(q.mark_as_downloading({piece_index_t(1), 0}, nullptr));
    // The same two peers, but one of two blocks is requested: 36 - 3 = 33, just ahead of an
    // untouched piece of equal rarity.
    EXPECT_EQ(qin.pick_priority(1), 33);

    // Priority 7, no peer count, a seed connected, partially downloaded: 0.
    q.add_seed();
    q.set_piece_priority(piece_index_t(2), 7);
    EXPECT_TRUE(q.mark_as_downloading({piece_index_t(2), 0}, nullptr));
    // (0 + 1) * (8 - 7) * 3 - 3 = 0. Zero is a valid place, the very first, so only -1 may be read
    // as not pickable.
    EXPECT_EQ(qin.pick_priority(2), 0);
    // Priority 0 and unavailable pieces are not pickable.
    q.set_piece_priority(piece_index_t(3), 0);
    EXPECT_EQ(qin.pick_priority(3), -1);
    qin.rebuild();
    qin.check();
}

TEST(piece_picker, a_seed_alone_makes_every_wanted_piece_pickable)
{
    piece_picker p(8 * 16 * kib, 16 * kib);
    piece_picker_inspector in{p};
    // With no peer and no seed nothing can be fetched, so no piece has a place yet.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(in.pick_priority(i), -1);
    // A bitfield with every bit set is recorded as one seed and not as a count on each piece.
    p.add_availability(first_bits(8, 8));
    EXPECT_EQ(p.num_seeds(), 1);
    p.set_piece_priority(piece_index_t(1), 7);
    p.set_piece_priority(piece_index_t(2), 1);
    p.set_piece_priority(piece_index_t(3), 0);
    for (int i = 0; i < 8; ++i)
    {
        int const prio = p.piece_priority(piece_index_t(i));
        // The seed adds nothing to the rarity factor, so priority alone orders the pieces: 7 gives
        // 1, the untouched 4 gives 10, and 1 gives 19.
        EXPECT_EQ(in.pick_priority(i), prio == 0 ? -1 : 3 * (8 - prio) - 2) << i;
        // The reported count includes seeds, and it does so for the piece of priority 0 too.
        EXPECT_EQ(p.piece_peer_count(piece_index_t(i)), 1);
    }
    in.rebuild();
    in.check();
    // Buckets in pick order: piece 1 (priority 7) first, piece 2 (priority 1) last.
    EXPECT_EQ(in.pieces_by_priority().front(), 1);
    EXPECT_EQ(in.pieces_by_priority().back(), 2);
}

TEST(piece_picker, dont_have_from_a_seed_breaks_it_into_counts)
{
    piece_picker p(4 * 16 * kib, 16 * kib);
    piece_picker_inspector in{p};
    p.add_availability(piece_index_t(1));
    p.add_seed();
    // Rebuilding here clears the dirty flag, so finding it set below is the work of the removal
    // alone.
    in.rebuild();
    p.remove_availability(piece_index_t(0));
    EXPECT_EQ(p.num_seeds(), 0);
    EXPECT_TRUE(in.dirty());
    // The seed turns into one peer on every piece, giving 1, 2, 1, 1 with the earlier peer of
    // piece 1. Taking one off piece 0 leaves 0, 2, 1, 1.
    int const expected[] = {0, 2, 1, 1};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.piece_peer_count(piece_index_t(i)), expected[i]) << i;
    in.rebuild();
    in.check();
}

TEST(piece_picker, remove_seed_below_zero_lowers_every_count)
{
    piece_picker p(3 * 16 * kib, 16 * kib);
    p.add_availability(first_bits(3, 2));
    p.add_availability(first_bits(3, 2));
    // No seed is recorded at this point, so the removal comes out of the per-piece counts, and
    // piece 0 goes from 2 to 1. A seed that was broken into counts can leave this way.
    p.remove_seed();
    EXPECT_EQ(p.piece_peer_count(piece_index_t(0)), 1);
    p.add_seed();
    p.add_seed();
    // Now there are seeds to take from, so the counts stay alone: one peer and one remaining seed
    // make 2 for piece 0.
    p.remove_seed();
    EXPECT_EQ(p.num_seeds(), 1);
    EXPECT_EQ(p.piece_peer_count(piece_index_t(0)), 2);
}

TEST(piece_picker, bitfields_update_in_place_below_fifty_pieces)
{
    struct row
    {
        int set;
        bool dirty;
    };
    // 49 and 50 set bits sit on either side of the limit: up to 49 pieces are moved in their
    // buckets directly, while 50 only mark the buckets for a rebuild.
    for (auto const r : {row{49, false}, row{50, true}, row{0, false}})
    {
        piece_picker p(100 * 16 * kib, 16 * kib);
        piece_picker_inspector in{p};
        in.rebuild();
        auto const b = first_bits(100, r.set);
        p.add_availability(b);
        EXPECT_EQ(in.dirty(), r.dirty) << r.set;
        in.check();
        for (int i = 0; i < 100; ++i) EXPECT_EQ(p.piece_peer_count(piece_index_t(i)), i < r.set ? 1 : 0);
        p.remove_availability(b);
        // Nothing rebuilds between the two calls, so with 50 bits the flag is still set, and with
        // 49 the removal must also have worked in place.
        EXPECT_EQ(in.dirty(), r.dirty) << r.set;
        for (int i = 0; i < 100; ++i) EXPECT_EQ(p.piece_peer_count(piece_index_t(i)), 0);
        in.check();
    }
    // Empty and all-set bitfields.
    piece_picker p(10 * 16 * kib, 16 * kib);
    // A bitfield of no size has no unset bit either, yet it must not be mistaken for a seed.
    p.add_availability(typed_bitfield<piece_index_t>());
    EXPECT_EQ(p.num_seeds(), 0);
    p.add_availability(first_bits(10, 10));
    EXPECT_EQ(p.num_seeds(), 1);
    p.remove_availability(first_bits(10, 10));
    EXPECT_EQ(p.num_seeds(), 0);
}

TEST(piece_picker, set_piece_priority_reports_crossing_zero)
{
    piece_picker p(4 * 16 * kib, 16 * kib);
    struct step
    {
        int priority;
        bool result;
    };
    // The result is true only when the priority moves between zero and non-zero. Going from 4 to 0
    // or from 0 to 7 reports true; 0 to 0 and 7 to 4 do not.
    step const steps[] = {{4, false}, {0, true}, {0, false}, {7, true}, {4, false}, {1, false}, {0, true}};
    for (auto const s : steps)
    {
        EXPECT_EQ(p.set_piece_priority(piece_index_t(2), s.priority), s.result) << s.priority;
        EXPECT_EQ(p.piece_priority(piece_index_t(2)), s.priority);
        piece_picker_inspector{p}.check();
    }
    // The last step leaves piece 2 at priority 0, so three of the four pieces are wanted.
    EXPECT_EQ(p.count_wanted().num_pieces, 3);
}

TEST(piece_picker, had_filtered_and_pad_counters)
{
    // Four pieces of 32 KiB, the last 16 KiB + 1.
    piece_picker p(3 * 32 * kib + 16 * kib + 1, 32 * kib);
    piece_picker_inspector in{p};
    p.set_pad_bytes(piece_index_t(1), 100);
    p.set_pad_bytes(piece_index_t(3), 16 * kib);
    // Piece 3 has 16 KiB + 1 bytes in two blocks. Its 16 KiB of padding leaves one byte of data,
    // hence one block to fetch.
    EXPECT_EQ(p.blocks_to_download(piece_index_t(3)), 1);
    // The fields are the number of pieces, their padding bytes, and whether the last piece, which
    // can be short, is among them.
    EXPECT_EQ(p.count_all(), (aux::piece_count{4, 100 + 16 * kib, true}));
    EXPECT_EQ(p.count_had(), (aux::piece_count{0, 0, false}));

    p.set_piece_priority(piece_index_t(1), 0);
    EXPECT_EQ(p.count_wanted(), (aux::piece_count{3, 16 * kib, true}));
    p.mark_had(piece_index_t(1));
    p.mark_had(piece_index_t(3));
    EXPECT_EQ(p.count_had(), (aux::piece_count{2, 100 + 16 * kib, true}));
    // Piece 1 is had but filtered, so it and its 100 padding bytes count in count_had and not
    // here. Having pieces leaves count_wanted unchanged, as the next line shows.
    EXPECT_EQ(p.count_had_wanted(), (aux::piece_count{1, 16 * kib, true}));
    EXPECT_EQ(p.count_wanted(), (aux::piece_count{3, 16 * kib, true}));
    in.check();

    p.mark_not_had(piece_index_t(1));
    EXPECT_EQ(p.count_had(), (aux::piece_count{1, 16 * kib, true}));
    in.check();

    // A piece that is nothing but padding counts as had.
    piece_picker q(2 * 32 * kib, 32 * kib);
    q.set_pad_bytes(piece_index_t(1), 32 * kib);
    EXPECT_TRUE(q.is_had(piece_index_t(1)));
    EXPECT_EQ(q.count_had(), (aux::piece_count{1, 32 * kib, true}));
    piece_picker_inspector{q}.check();

    // A full recheck forgets what was had; filtered pieces stay filtered.
    p.resize(3 * 32 * kib + 16 * kib + 1, 32 * kib);
    EXPECT_EQ(p.count_had(), (aux::piece_count{0, 0, false}));
    EXPECT_EQ(in.num_filtered(), 1);
    in.check();
}

TEST(piece_picker, mark_all_had_and_locked_entries)
{
    piece_picker p(4 * 32 * kib, 32 * kib);
    p.set_piece_priority(piece_index_t(0), 0);
    // Filtered pieces become had as well, so the count is 4 although piece 0 has priority 0.
    p.mark_all_had();
    EXPECT_EQ(p.count_had().num_pieces, 4);
    EXPECT_EQ(p.num_want_left(), 0);
    // With nothing left to pick the cursors cross: the forward one stands at the piece count and
    // the reverse one at 0.
    EXPECT_EQ(p.cursor(), piece_index_t(4));
    EXPECT_EQ(p.reverse_cursor(), piece_index_t(0));
    piece_picker_inspector{p}.check();

    piece_picker q(4 * 32 * kib, 32 * kib);
    q.mark_as_writing({piece_index_t(2), 0}, nullptr);
    // The failed write locks the piece, and mark_had must then leave it alone until it is
    // restored.
    q.write_failed({piece_index_t(2), 0});
    q.mark_had(piece_index_t(2));
    EXPECT_FALSE(q.is_had(piece_index_t(2)));
    piece_picker_inspector{q}.check();
}

TEST(piece_picker, distributed_copies)
{
    piece_picker p(4 * 16 * kib, 16 * kib);
    int const counts[] = {2, 2, 3, 5};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < counts[i]; ++k) p.add_availability(piece_index_t(i));
    // The rarest piece has 2 copies, and 2 of the 4 pieces have more than that, which is 500
    // thousandths. A seed raises the whole part only. A torrent without pieces reports 1 and 0.
    EXPECT_EQ(p.distributed_copies(), std::make_pair(2, 500));
    p.add_seed();
    EXPECT_EQ(p.distributed_copies(), std::make_pair(3, 500));
    EXPECT_EQ(piece_picker(0, 16 * kib).distributed_copies(), std::make_pair(1, 0));
}

TEST(piece_picker, cursors_follow_had_and_filtered_pieces)
{
    piece_picker p(6 * 16 * kib, 16 * kib);
    p.set_piece_priority(piece_index_t(0), 0);
    p.set_piece_priority(piece_index_t(5), 0);
    // The cursor is the first piece still to be picked and the reverse cursor is one past the
    // last. With 0 and 5 filtered, pieces 1 to 4 remain, so they are 1 and 5.
    EXPECT_EQ(p.cursor(), piece_index_t(1));
    EXPECT_EQ(p.reverse_cursor(), piece_index_t(5));
    p.mark_had(piece_index_t(1));
    p.mark_had(piece_index_t(4));
    EXPECT_EQ(p.cursor(), piece_index_t(2));
    EXPECT_EQ(p.reverse_cursor(), piece_index_t(4));
    p.mark_had(piece_index_t(3));
    // Piece 2 is the last one open, so having it sends the cursors to their crossed end values, 6
    // and 0.
    p.mark_had(piece_index_t(2));
    EXPECT_EQ(p.cursor(), piece_index_t(6));
    EXPECT_EQ(p.reverse_cursor(), piece_index_t(0));

    piece_picker q(6 * 16 * kib, 16 * kib);
    q.mark_had(piece_index_t(0));
    // The end of the range is inclusive: with last piece 3 the reverse cursor is 4, and the cursor
    // skips piece 0, which is already had.
    q.set_sequential_range(piece_index_t(0), piece_index_t(3));
    EXPECT_EQ(q.cursor(), piece_index_t(1));
    EXPECT_EQ(q.reverse_cursor(), piece_index_t(4));
    piece_picker_inspector{q}.check();
}

// Random availability, priority, block and hash events on a picker, with the invariants and a
// model of availability checked after every step.
TEST(piece_picker, random_sequences_keep_every_invariant)
{
    // A fixed seed lets a failing round be repeated with the same standard library; the standard
    // does not fix the numbers the distribution draws.
    std::mt19937 rng(20261213);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    aux::counters counters;
    // These addresses point at no object. They serve as distinct values to store and compare, so
    // the test breaks if a picker call used here reads through a peer.
    auto* peer_a = reinterpret_cast<aux::torrent_peer*>(0x1000);
    auto* peer_b = reinterpret_cast<aux::torrent_peer*>(0x2000);
    aux::torrent_peer* const peers[] = {nullptr, peer_a, peer_b};

    for (int round = 0; round < 40; ++round)
    {
        int const num_pieces = 1 + pick(60);
        int const piece_size = (round % 2 == 0 ? 64 : 16) * kib;
        // Less than one piece is taken off the total, so the number of pieces holds while the last
        // one varies from a single byte to full size.
        piece_picker p(std::int64_t{num_pieces} * piece_size - pick(piece_size), piece_size);
        piece_picker_inspector in{p};
        int const n = p.num_pieces();
        // The model holds the peer count expected for each piece. Single additions and whole
        // bitfields are remembered separately, so that a removal only takes back something that
        // was added.
        std::vector<int> model(static_cast<std::size_t>(n), 0);
        std::vector<int> haves(static_cast<std::size_t>(n), 0);
        std::vector<typed_bitfield<piece_index_t>> bitfield_peers;
        std::vector<piece_block> picked;

        for (int step = 0; step < 2500; ++step)
        {
            piece_index_t const piece(pick(n));
            piece_block const block{piece, pick(p.blocks_in_piece(piece))};
            auto* const peer = peers[pick(3)];
            int const op = pick(20);
            switch (op)
            {
            case 0:
                p.add_availability(piece);
                ++model[static_cast<std::size_t>(int(piece))];
                ++haves[static_cast<std::size_t>(int(piece))];
                break;
            case 1:
                // Without this check the removal could use up a bitfield peer's share, and case 3
                // would later take the same share again.
                if (haves[static_cast<std::size_t>(int(piece))] > 0)
                {
                    p.remove_availability(piece);
                    --model[static_cast<std::size_t>(int(piece))];
                    --haves[static_cast<std::size_t>(int(piece))];
                }
                break;
            case 2: {
                typed_bitfield<piece_index_t> b(n);
                // Density 0 gives an empty bitfield, 1 and 2 set about a quarter and half of the
                // bits, and 3 sets all, which arrives as a seed.
                int const density = pick(4);
                for (int i = 0; i < n; ++i)
                    if (density == 3 || pick(4) < density) b.set_bit(piece_index_t(i));
                p.add_availability(b);
                for (int i = 0; i < n; ++i) model[static_cast<std::size_t>(i)] += b[piece_index_t(i)] ? 1 : 0;
                bitfield_peers.push_back(std::move(b));
                break;
            }
            case 3:
                if (!bitfield_peers.empty())
                {
                    auto const k = static_cast<std::size_t>(pick(static_cast<int>(bitfield_peers.size())));
                    // Case 1 may have broken a seed into counts since this bitfield was added. The
                    // model drops one per set bit either way, and the picker must agree.
                    p.remove_availability(bitfield_peers[k]);
                    for (int i = 0; i < n; ++i)
                        model[static_cast<std::size_t>(i)] -= bitfield_peers[k][piece_index_t(i)] ? 1 : 0;
                    bitfield_peers.erase(bitfield_peers.begin() + static_cast<std::ptrdiff_t>(k));
                }
                break;
            case 4: p.set_piece_priority(piece, pick(8)); break;
            case 5:
            case 6:
                if (!p.is_had(piece))
                    p.mark_as_downloading(block, peer,
                                          pick(2) ? aux::picker_options::reverse : aux::picker_options_t{});
                break;
            case 7: p.mark_as_writing(block, peer); break;
            case 8:
                if (!p.is_requested(block)) p.mark_as_finished(block, peer);
                break;
            case 9: p.abort_download(block, peer); break;
            case 10: p.mark_as_canceled(block, peer); break;
            case 11:
                // The guard limits failures to blocks that have arrived but are not finished, that
                // is, those still being written.
                if (p.is_downloaded(block) && !p.is_finished(block)) p.write_failed(block);
                break;
            case 12: p.hash_passed(piece); break;
            case 13: pick(2) ? p.lock_piece(piece) : p.restore_piece(piece); break;
            case 14: {
                int const b = block.block_index;
                // Restores a single block, where case 13 restores the piece as a whole.
                p.restore_piece(piece, std::span<int const>(&b, 1));
                break;
            }
            case 15: pick(4) == 0 ? p.mark_not_had(piece) : p.mark_had(piece); break;
            case 16: pick(2) ? p.started_hashing(piece) : p.done_hashing(piece); break;
            case 17: p.set_sequential_range(piece_index_t(0), piece_index_t(n - 1)); break;
            // Operations 18 and 19 both land here, so about one step in ten picks blocks.
            default: {
                typed_bitfield<piece_index_t> has(n, true);
                picked.clear();
                // Draws the low eight option bits at random and clears the one worth 32.
                auto const options =
                    aux::picker_options_t(static_cast<std::uint16_t>(pick(256))) & ~aux::picker_options_t(32);
                p.pick_pieces(has, picked, 1 + pick(40), pick(3) == 0 ? pick(40) : 0, peer, options, {}, 1 + pick(20),
                              counters);
                for (auto const& b : picked)
                {
                    // The ranges are asserted first because the is_had call below uses the index.
                    ASSERT_LT(int(b.piece_index), n);
                    ASSERT_LT(b.block_index, p.blocks_in_piece(b.piece_index));
                    EXPECT_FALSE(p.is_had(b.piece_index));
                }
                // Half of the time the first pick is also requested, so that later picks meet
                // pieces opened by earlier ones.
                if (!picked.empty() && pick(2)) p.mark_as_downloading(picked.front(), peer, options);
                break;
            }
            }
            in.check();
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(p.piece_peer_count(piece_index_t(i)), model[static_cast<std::size_t>(i)])
                    << "step " << step << " op " << op << " piece " << i;
            // An EXPECT failure, or one raised inside check(), does not end the test by itself.
            // Stopping here names the first step that broke something instead of reporting the
            // damage that follows.
            if (::testing::Test::HasFailure()) FAIL() << "round " << round << " step " << step << " op " << op;
        }
    }
}
