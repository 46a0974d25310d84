// Block states and download entries of the piece picker: requests, writes, completions, the
// unhappy paths, and how entries move between the queues.
#include <gtest/gtest.h>

#include "quillon/aux/piece_picker.hpp"
#include "torrent/piece_picker_inspector.hpp"
#include "torrent/picker_blocks.hpp"

using namespace quillon;
using quillon::aux::piece_picker;
using quillon::aux::piece_picker_inspector;
using quillon::test::blk;
using quillon::test::kib;

namespace {

auto* const peer_a = reinterpret_cast<aux::torrent_peer*>(0x1000);
auto* const peer_b = reinterpret_cast<aux::torrent_peer*>(0x2000);

// Four pieces of four blocks, every piece available.
struct picker_fixture
{
    piece_picker p{4 * 64 * kib, 64 * kib};
    piece_picker_inspector in{p};

    picker_fixture()
    {
        for (int i = 0; i < 4; ++i) p.add_availability(piece_index_t(i));
        in.rebuild();
    }

    piece_picker::download_entry info(int piece) const
    {
        piece_picker::download_entry d;
        p.piece_info(piece_index_t(piece), d);
        return d;
    }
    int state(int piece) const { return in.state(piece); }
};

} // namespace

TEST(piece_picker_blocks, whole_pad_blocks_start_finished)
{
    piece_picker p(2 * 64 * kib, 64 * kib);
    p.set_pad_bytes(piece_index_t(0), 2 * 16 * kib + 5);
    EXPECT_EQ(p.blocks_to_download(piece_index_t(0)), 2);
    EXPECT_TRUE(p.mark_as_downloading(blk(0, 0), peer_a));
    piece_picker::download_entry d;
    p.piece_info(piece_index_t(0), d);
    EXPECT_EQ(d.finished, 2);
    EXPECT_EQ(d.requested, 1);
    EXPECT_FALSE(p.mark_as_downloading(blk(0, 3), peer_a));
    EXPECT_FALSE(p.mark_as_writing(blk(0, 2), peer_a));
    piece_picker_inspector{p}.check();
}

TEST(piece_picker_blocks, two_requesters_and_their_aborts)
{
    picker_fixture f;
    EXPECT_TRUE(f.p.mark_as_downloading(blk(1, 0), peer_a));
    EXPECT_TRUE(f.p.mark_as_downloading(blk(1, 0), peer_b));
    EXPECT_EQ(f.p.num_peers(blk(1, 0)), 2);
    EXPECT_EQ(f.p.get_downloaders(piece_index_t(1))[0], peer_b);
    EXPECT_EQ(f.state(1), piece_picker::piece_downloading);

    f.p.abort_download(blk(1, 0), peer_a);
    EXPECT_TRUE(f.p.is_requested(blk(1, 0)));
    EXPECT_EQ(f.p.num_peers(blk(1, 0)), 1);
    EXPECT_EQ(f.p.get_downloaders(piece_index_t(1))[0], peer_b);
    f.in.check();

    f.p.abort_download(blk(1, 0), peer_b);
    EXPECT_FALSE(f.p.is_requested(blk(1, 0)));
    EXPECT_EQ(f.state(1), piece_picker::piece_open);
    EXPECT_EQ(f.p.download_queue_size(), 0);
    f.in.check();
}

TEST(piece_picker_blocks, block_transitions)
{
    // Each row: the operations on block (2, 1), then its state and the entry's counts.
    enum op
    {
        request_a,
        request_b,
        write_a,
        finish_a,
        finish_null,
        cancel_a,
        abort_a,
        fail,
    };
    struct row
    {
        std::vector<op> ops;
        int state;
        int requested, writing, finished;
        aux::torrent_peer* peer;
        bool results_last;
    };
    row const rows[] = {
        {{request_a}, piece_picker::block_requested, 1, 0, 0, peer_a, true},
        {{request_a, write_a}, piece_picker::block_writing, 0, 1, 0, peer_a, true},
        {{write_a}, piece_picker::block_writing, 0, 1, 0, peer_a, true},
        {{request_a, write_a, finish_null}, piece_picker::block_finished, 0, 0, 1, peer_a, true},
        {{finish_a}, piece_picker::block_finished, 0, 0, 1, peer_a, true},
        {{request_a, write_a, finish_a, write_a}, piece_picker::block_finished, 0, 0, 1, peer_a, false},
        {{request_a, write_a, finish_a, request_b}, piece_picker::block_finished, 0, 0, 1, peer_a, false},
        {{request_a, write_a, write_a}, piece_picker::block_writing, 0, 1, 0, peer_a, false},
        {{request_a, request_b, write_a}, piece_picker::block_writing, 0, 1, 0, peer_a, true},
        {{request_b, write_a, fail}, piece_picker::block_none, 0, 0, 0, nullptr, true},
    };
    for (auto const& r : rows)
    {
        picker_fixture f;
        // Keep the entry alive whatever happens to block 1.
        f.p.mark_as_downloading(blk(2, 3), peer_b);
        bool result = true;
        for (op const o : r.ops)
        {
            switch (o)
            {
            case request_a: result = f.p.mark_as_downloading(blk(2, 1), peer_a); break;
            case request_b: result = f.p.mark_as_downloading(blk(2, 1), peer_b); break;
            case write_a: result = f.p.mark_as_writing(blk(2, 1), peer_a); break;
            case finish_a: f.p.mark_as_finished(blk(2, 1), peer_a); break;
            case finish_null: f.p.mark_as_finished(blk(2, 1), nullptr); break;
            case cancel_a: f.p.mark_as_canceled(blk(2, 1), peer_a); break;
            case abort_a: f.p.abort_download(blk(2, 1), peer_a); break;
            case fail: f.p.write_failed(blk(2, 1)); break;
            }
        }
        auto const d = f.info(2);
        auto const& b = f.p.blocks_of(d)[1];
        std::string const what = ::testing::PrintToString(static_cast<int>(r.ops.size())) + " ops, last "
                                 + std::to_string(static_cast<int>(r.ops.back()));
        EXPECT_EQ(b.state, r.state) << what;
        EXPECT_EQ(d.requested, r.requested + 1) << what;
        EXPECT_EQ(d.writing, r.writing) << what;
        EXPECT_EQ(d.finished, r.finished) << what;
        EXPECT_EQ(b.peer, r.peer) << what;
        EXPECT_EQ(result, r.results_last) << what;
        f.in.check();
    }
}

TEST(piece_picker_blocks, a_cancelled_write_reopens_an_otherwise_empty_piece)
{
    picker_fixture f;
    f.p.mark_as_writing(blk(0, 2), peer_a);
    EXPECT_EQ(f.state(0), piece_picker::piece_downloading);
    f.p.mark_as_canceled(blk(0, 2), peer_a);
    EXPECT_EQ(f.state(0), piece_picker::piece_open);
    EXPECT_EQ(f.in.pick_priority(0), 3 * 4 * 2 - 2);
    f.in.check();
}

TEST(piece_picker_blocks, hash_results)
{
    // Passed with every block finished: had at once.
    {
        picker_fixture f;
        for (int b = 0; b < 4; ++b) f.p.mark_as_finished(blk(1, b), peer_a);
        EXPECT_EQ(f.state(1), piece_picker::piece_finished);
        EXPECT_TRUE(f.p.is_piece_finished(piece_index_t(1)));
        f.p.hash_passed(piece_index_t(1));
        EXPECT_TRUE(f.p.is_had(piece_index_t(1)));
        EXPECT_EQ(f.p.count_had().num_pieces, 1);
        EXPECT_FALSE(f.p.has_unwritten_passed_piece());
        f.in.check();
    }
    // Piece 1 passes while its last block is still being written.
    auto const pass_with_last_block_writing = [](picker_fixture& f) {
        for (int b = 0; b < 3; ++b) f.p.mark_as_finished(blk(1, b), peer_a);
        f.p.mark_as_writing(blk(1, 3), peer_a);
        f.p.hash_passed(piece_index_t(1));
    };
    // Passed with one block still writing: had when that write completes, unless hashing; written
    // either way.
    for (bool const hashing : {false, true})
    {
        picker_fixture f;
        pass_with_last_block_writing(f);
        EXPECT_FALSE(f.p.is_had(piece_index_t(1)));
        EXPECT_TRUE(f.p.is_had_or_passed(piece_index_t(1)));
        EXPECT_EQ(f.p.count_had().num_pieces, 1);
        EXPECT_TRUE(f.p.has_unwritten_passed_piece());
        if (hashing) f.p.started_hashing(piece_index_t(1));
        f.p.mark_as_finished(blk(1, 3), nullptr);
        EXPECT_EQ(f.p.is_had(piece_index_t(1)), !hashing);
        EXPECT_EQ(f.p.count_had().num_pieces, 1);
        EXPECT_FALSE(f.p.has_unwritten_passed_piece());
        f.in.check();
    }
    // A passed piece whose write was cancelled still lacks that block on disk.
    {
        picker_fixture f;
        pass_with_last_block_writing(f);
        f.p.mark_as_canceled(blk(1, 3), nullptr);
        EXPECT_TRUE(f.p.has_unwritten_passed_piece());
        f.in.check();
    }
    // A failed write of a passed piece unpasses and locks it; restoring the block reopens it.
    {
        picker_fixture f;
        pass_with_last_block_writing(f);
        f.p.write_failed(blk(1, 3));
        EXPECT_EQ(f.p.count_had().num_pieces, 0);
        EXPECT_TRUE(f.info(1).locked);
        EXPECT_FALSE(f.p.has_unwritten_passed_piece());
        f.p.hash_passed(piece_index_t(1));
        EXPECT_FALSE(f.info(1).passed);
        EXPECT_EQ(f.p.count_had().num_pieces, 0);
        f.in.check();
        int const all[] = {0, 1, 2, 3};
        f.p.restore_piece(piece_index_t(1), all);
        EXPECT_EQ(f.state(1), piece_picker::piece_open);
        EXPECT_NE(f.in.pick_priority(1), -1);
        f.in.check();
    }
    // A failed hash check locks; a locked piece is not made had.
    {
        picker_fixture f;
        for (int b = 0; b < 4; ++b) f.p.mark_as_finished(blk(3, b), peer_a);
        f.p.lock_piece(piece_index_t(3));
        f.p.mark_had(piece_index_t(3));
        EXPECT_FALSE(f.p.is_had(piece_index_t(3)));
        f.p.restore_piece(piece_index_t(3));
        EXPECT_EQ(f.state(3), piece_picker::piece_open);
        f.in.check();
    }
}

TEST(piece_picker_blocks, entries_move_between_the_queues)
{
    picker_fixture f;
    for (int b = 0; b < 4; ++b) f.p.mark_as_downloading(blk(0, b), peer_a);
    EXPECT_EQ(f.state(0), piece_picker::piece_full);
    EXPECT_EQ(f.in.queue(1).size(), 1u);
    for (int b = 0; b < 4; ++b) f.p.mark_as_writing(blk(0, b), peer_a);
    EXPECT_EQ(f.state(0), piece_picker::piece_finished);
    EXPECT_EQ(f.in.queue(2).size(), 1u);
    f.in.check();

    // Priority 0 parks a partial piece in queue 3; back above 0 it returns by its counts.
    f.p.mark_as_downloading(blk(1, 0), peer_a);
    f.p.set_piece_priority(piece_index_t(1), 0);
    EXPECT_EQ(f.state(1), piece_picker::piece_zero_prio);
    EXPECT_EQ(f.in.queue(3).size(), 1u);
    f.in.check();
    f.p.set_piece_priority(piece_index_t(1), 4);
    EXPECT_EQ(f.state(1), piece_picker::piece_downloading);
    f.in.check();

    // Reverse requests: a reverse piece turns forward on a forward request.
    f.p.mark_as_downloading(blk(2, 0), peer_a, aux::picker_options::reverse);
    EXPECT_EQ(f.state(2), piece_picker::piece_downloading_reverse);
    f.in.check();
    f.p.mark_as_downloading(blk(2, 1), peer_b);
    EXPECT_EQ(f.state(2), piece_picker::piece_downloading);
    f.in.check();
    EXPECT_EQ(f.p.download_queue().size(), 3u);
    EXPECT_EQ(f.p.download_queue_size(), 3);
}

TEST(piece_picker_blocks, clear_peer_forgets_one_peer)
{
    picker_fixture f;
    f.p.mark_as_downloading(blk(0, 0), peer_a);
    f.p.mark_as_downloading(blk(0, 1), peer_b);
    f.p.clear_peer(peer_a);
    auto const d = f.p.get_downloaders(piece_index_t(0));
    EXPECT_EQ(d[0], nullptr);
    EXPECT_EQ(d[1], peer_b);
    f.p.clear_all_peers();
    EXPECT_EQ(f.p.get_downloaders(piece_index_t(0))[1], nullptr);
}

// More download entries than 16 bits of block range can number, each with its own blocks.
TEST(piece_picker_blocks, seventy_thousand_open_entries_keep_their_blocks_apart)
{
    int const pieces = 70000;
    piece_picker p(std::int64_t{pieces} * 32 * kib, 32 * kib);
    for (int i = 0; i < pieces; ++i) ASSERT_TRUE(p.mark_as_downloading(blk(i, i % 2), peer_a));
    EXPECT_EQ(p.download_queue_size(), pieces);
    for (int i = 0; i < pieces; ++i)
    {
        piece_picker::download_entry d;
        p.piece_info(piece_index_t(i), d);
        ASSERT_EQ(d.block_range, static_cast<std::uint32_t>(i));
        auto const blocks = p.blocks_of(d);
        ASSERT_EQ(blocks[static_cast<std::size_t>(i % 2)].state, piece_picker::block_requested) << i;
        ASSERT_EQ(blocks[static_cast<std::size_t>(1 - i % 2)].state, piece_picker::block_none) << i;
    }
    piece_picker_inspector{p}.check();
}

// Paths where the bucket place or the had count of a piece could be lost.
TEST(piece_picker_blocks, dropping_entries_keeps_buckets_and_counts)
{
    // A downloading piece that turns out not had is moved in its bucket, not listed twice.
    {
        picker_fixture f;
        f.p.mark_as_downloading(blk(1, 0), peer_a);
        f.p.mark_not_had(piece_index_t(1));
        EXPECT_EQ(f.state(1), piece_picker::piece_open);
        f.in.check();
    }
    // Restoring a piece that is being hashed: the requeue places it, the erase must not again.
    {
        picker_fixture f;
        for (int b = 0; b < 4; ++b) f.p.mark_as_finished(blk(2, b), peer_a);
        f.p.started_hashing(piece_index_t(2));
        int const all[] = {0, 1, 2, 3};
        f.p.restore_piece(piece_index_t(2), all);
        EXPECT_EQ(f.state(2), piece_picker::piece_open);
        f.in.check();
    }
    // An entry given up after passing takes its count with it.
    {
        picker_fixture f;
        f.p.mark_as_downloading(blk(3, 0), peer_a);
        f.p.hash_passed(piece_index_t(3));
        EXPECT_EQ(f.p.count_had().num_pieces, 1);
        f.p.abort_download(blk(3, 0), peer_a);
        EXPECT_EQ(f.p.count_had().num_pieces, 0);
        f.in.check();
    }
}
