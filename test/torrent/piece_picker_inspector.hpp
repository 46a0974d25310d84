// Test-only look inside the piece picker: every invariant of its buckets, counters, cursors and
// download queues, checked against a recount from scratch.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "quillon/aux/piece_picker.hpp"

namespace quillon::aux {

// Reads the picker's private members through a const reference and hands them to tests as plain
// numbers and containers. check() trusts the piece map, block states and per-piece queries as its
// source, recounts from them, and compares the results with the stored totals. The bucket lists
// are compared only while the picker is not dirty, so a test that wants them covered calls
// rebuild() first; the other sections run in either state. rebuild() is the one member that
// changes the picker.
struct piece_picker_inspector
{
    // Not a copy: the picker must outlive the inspector, and later changes to it show through.
    piece_picker const& p;

    // The bucket the piece belongs in, or -1 when it belongs in none.
    int pick_priority(int piece) const { return p.pick_priority(p.m_piece_map[static_cast<std::size_t>(piece)]); }
    // -1 marks a piece we have; for a piece in a bucket it is the index into the priority list.
    int position(int piece) const { return p.m_piece_map[static_cast<std::size_t>(piece)].position; }
    int state(int piece) const { return static_cast<int>(p.m_piece_map[static_cast<std::size_t>(piece)].state); }
    int raw_peer_count(int piece) const
    {
        return static_cast<int>(p.m_piece_map[static_cast<std::size_t>(piece)].peer_count);
    }
    bool dirty() const { return p.m_dirty; }
    int num_have() const { return p.m_num_have; }
    int num_filtered() const { return p.m_num_filtered; }
    int num_have_filtered() const { return p.m_num_have_filtered; }
    std::vector<int> const& bucket_ends() const { return p.m_bucket_ends; }
    std::vector<int> const& pieces_by_priority() const { return p.m_pieces_by_priority; }
    std::vector<int> const& recent_extents() const { return p.m_recent_extents; }
    std::vector<piece_picker::download_entry> const& queue(int q) const { return p.m_downloads[q]; }
    std::size_t block_storage_size() const { return p.m_block_info.size(); }
    // The cast drops the const of the reference only, so the picker itself must not be a const
    // object.
    void rebuild() { const_cast<piece_picker&>(p).rebuild_buckets(); }

    // Every invariant; reports each failure with the piece it concerns.
    void check() const
    {
        int const n = p.num_pieces();
        int const bpp = p.blocks_per_piece();

        if (!p.m_dirty)
        {
            auto const& ends = p.m_bucket_ends;
            // ASSERT leaves check() here, because back() below needs an element; the later
            // sections are then not run.
            ASSERT_FALSE(ends.empty());
            EXPECT_TRUE(std::is_sorted(ends.begin(), ends.end()));
            EXPECT_EQ(ends.back(), static_cast<int>(p.m_pieces_by_priority.size()));
            int listed = 0;
            for (int i = 0; i < n; ++i)
            {
                int const q = pick_priority(i);
                if (q == -1) continue;
                ++listed;
                int const pos = position(i);
                ASSERT_LT(q, static_cast<int>(ends.size())) << "piece " << i;
                // Each bucket is a half-open range that starts where the previous one ends: with
                // ends {2, 5}, bucket 0 holds positions 0 and 1, and bucket 1 holds 2 to 4.
                int const start = q == 0 ? 0 : ends[static_cast<std::size_t>(q) - 1];
                EXPECT_GE(pos, start) << "piece " << i << " bucket " << q;
                EXPECT_LT(pos, ends[static_cast<std::size_t>(q)]) << "piece " << i << " bucket " << q;
                // The EXPECTs above do not stop the check, so a bad position must be kept from
                // indexing the list.
                if (pos >= 0 && pos < static_cast<int>(p.m_pieces_by_priority.size()))
                {
                    EXPECT_EQ(p.m_pieces_by_priority[static_cast<std::size_t>(pos)], i) << "piece " << i;
                }
            }
            // Each listed piece was matched to its own slot, so equal sizes rule out stale or
            // repeated entries.
            EXPECT_EQ(listed, static_cast<int>(p.m_pieces_by_priority.size()));
        }

        // Download entries: one per non-open piece, in the queue of its state, counts matching blocks.
        std::set<std::uint32_t> ranges;
        int passed = 0;
        int entries = 0;
        for (int q = 0; q < piece_picker::num_download_queues; ++q)
        {
            auto const& queue = p.m_downloads[q];
            EXPECT_TRUE(std::is_sorted(queue.begin(), queue.end(),
                                       [](auto const& a, auto const& b) { return a.piece < b.piece; }));
            for (auto const& d : queue)
            {
                ++entries;
                int const piece = int(d.piece);
                EXPECT_EQ(piece_picker::queue_of(state(piece)), q) << "piece " << piece;
                EXPECT_NE(state(piece), piece_picker::piece_open) << "piece " << piece;
                // The set outlives this loop: the free ranges are added to it below.
                EXPECT_TRUE(ranges.insert(d.block_range).second) << "block range shared, piece " << piece;
                // Indexed by block state, so states must stay within 0 to 3.
                int counts[4] = {};
                for (auto const& b : p.blocks_of(d)) ++counts[b.state];
                EXPECT_EQ(d.requested, counts[piece_picker::block_requested]) << "piece " << piece;
                EXPECT_EQ(d.writing, counts[piece_picker::block_writing]) << "piece " << piece;
                EXPECT_EQ(d.finished, counts[piece_picker::block_finished]) << "piece " << piece;
                EXPECT_NE(position(piece), -1) << "had piece with an entry " << piece;
                if (d.passed) ++passed;
            }
        }
        int open_count = 0;
        for (int i = 0; i < n; ++i) open_count += state(i) == piece_picker::piece_open ? 1 : 0;
        EXPECT_EQ(entries, n - open_count);
        // A range is either in use or free, and is listed once.
        for (auto const r : p.m_free_block_ranges)
            EXPECT_TRUE(ranges.insert(r).second) << "free block range in use: " << r;
        // Range r ends at block (r + 1) * bpp: with 4 blocks per piece, range 2 needs 12 entries.
        // Widening first keeps the + 1 from wrapping.
        for (auto const r : ranges)
            EXPECT_LE((std::size_t{r} + 1) * static_cast<std::size_t>(bpp), p.m_block_info.size());

        // Had, filtered and pad counters.
        int had = 0;
        int filtered = 0;
        int have_filtered = 0;
        std::int64_t have_pad = 0;
        std::int64_t filtered_pad = 0;
        std::int64_t have_filtered_pad = 0;
        for (int i = 0; i < n; ++i)
        {
            piece_index_t const piece(i);
            bool const is_had = position(i) == -1;
            had += is_had ? 1 : 0;
            // Wider than is_had: it also covers pieces that passed but still have a download
            // entry.
            bool const got = p.is_had_or_passed(piece);
            bool const zero = p.piece_priority(piece) == 0;
            int const pad = p.pad_bytes(piece);
            if (got) have_pad += pad;
            if (zero && got)
            {
                ++have_filtered;
                have_filtered_pad += pad;
            }
            if (zero && !got)
            {
                ++filtered;
                filtered_pad += pad;
            }
        }
        // Passed pieces keep a position and an entry, so they are missing from `had`: 3 had and 1
        // passed make 4.
        EXPECT_EQ(p.m_num_have, had + passed);
        EXPECT_EQ(p.m_num_filtered, filtered);
        EXPECT_EQ(p.m_num_have_filtered, have_filtered);
        EXPECT_EQ(p.m_have_pad_bytes, have_pad);
        EXPECT_EQ(p.m_filtered_pad_bytes, filtered_pad);
        EXPECT_EQ(p.m_have_filtered_pad_bytes, have_filtered_pad);

        // Cursors rest on wanted pieces (or at their ends).
        auto wanted = [&](int i) { return position(i) != -1 && p.piece_priority(piece_index_t(i)) != 0; };
        EXPECT_GE(p.m_cursor, 0);
        EXPECT_LE(p.m_cursor, n);
        EXPECT_GE(p.m_reverse_cursor, 0);
        EXPECT_LE(p.m_reverse_cursor, n);
        if (p.m_cursor < n)
        {
            EXPECT_TRUE(wanted(p.m_cursor)) << "cursor " << p.m_cursor;
        }
        // This cursor sits one past its piece: 5 refers to piece 4, and 0 refers to none.
        if (p.m_reverse_cursor > 0)
        {
            EXPECT_TRUE(wanted(p.m_reverse_cursor - 1)) << "reverse " << p.m_reverse_cursor;
        }
    }
};

} // namespace quillon::aux
