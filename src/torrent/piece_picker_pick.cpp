// Choosing blocks for one peer: partial pieces, suggestions, sequential order, rarest first or
// random, backups and the end game.
#include "quillon/aux/piece_picker.hpp"

#include <algorithm>
#include <array>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/random.hpp"

namespace quillon::aux {

namespace {

// Pieces of this many 16 KiB blocks (4 MiB) form one extent.
constexpr int extent_blocks = 256;
// Once the list holds this many, record_extent adds no more until pick_pieces removes a completed
// one.
constexpr int max_recent_extents = 5;
// Also the size of the fixed candidate array in the end game, so the count of candidates must not
// exceed it.
constexpr int max_end_game_entries = 200;

// Loop counts of one call, added to the session counters once when it returns.
struct loop_counts
{
    counters& pc;
    int partial = 0;
    int suggest = 0;
    int reverse_rare = 0;
    int rare = 0;
    int rand_start = 0;
    int rand = 0;
    int busy = 0;

    // Running in the destructor covers every return path of pick_pieces. Counts of zero are
    // skipped.
    ~loop_counts()
    {
        auto add = [&](int index, int n) {
            if (n != 0) pc.inc_stats_counter(index, n);
        };
        add(counters::piece_picker_partial_loops, partial);
        add(counters::piece_picker_suggest_loops, suggest);
        add(counters::piece_picker_reverse_rare_loops, reverse_rare);
        add(counters::piece_picker_rare_loops, rare);
        add(counters::piece_picker_rand_start_loops, rand_start);
        add(counters::piece_picker_rand_loops, rand);
        add(counters::piece_picker_busy_loops, busy);
    }
};

} // namespace

// Number of pieces in an extent: 16 for pieces of 16 blocks. It would be 0 for pieces above 256
// blocks, but record_extent stores no extent for those, so pick_pieces does not divide work by it.
int piece_picker::extent_size() const noexcept { return extent_blocks / m_blocks_per_piece; }

// Remembers the extent around a piece that has just been started, for the affinity pass of
// pick_pieces. With 16 pieces per extent, piece 37 belongs to extent 2, pieces 32 to 47. The
// extent is refused if its pieces differ in priority, since favouring it would then override the
// priorities, or if no other piece in it is missing.
void piece_picker::record_extent(int piece)
{
    if (m_blocks_per_piece >= extent_blocks) return;
    int const size = extent_size();
    int const extent = piece / size;
    if (std::find(m_recent_extents.begin(), m_recent_extents.end(), extent) != m_recent_extents.end()) return;
    int const first = extent * size;
    // The last extent may be cut short by the end of the torrent.
    int const last = std::min(first + size, num_pieces());
    auto const priority = m_piece_map[static_cast<std::size_t>(piece)].priority;
    bool any_missing = false;
    for (int i = first; i < last; ++i)
    {
        if (i == piece) continue;
        auto const& e = m_piece_map[static_cast<std::size_t>(i)];
        if (e.priority != priority) return;
        if (!e.have()) any_missing = true;
    }
    if (any_missing && static_cast<int>(m_recent_extents.size()) < max_recent_extents)
        m_recent_extents.push_back(extent);
}

// True if the peer has the piece and we still want it. The index must be valid for m_piece_map,
// which is read first; a bitfield shorter than that counts as not having the piece.
bool piece_picker::can_pick(int piece, typed_bitfield<piece_index_t> const& pieces) const noexcept
{
    auto const& e = m_piece_map[static_cast<std::size_t>(piece)];
    return piece < pieces.size() && pieces.bitfield::get_bit(piece) && !e.have() && e.priority != 0;
}

// The test of the bucket and extent passes: in sequential mode the cursor range was offered already.
bool piece_picker::pickable_by_bucket_pass(int piece, typed_bitfield<piece_index_t> const& pieces,
                                           picker_options_t options) const noexcept
{
    if (!can_pick(piece, pieces)) return false;
    // With the cursors at 3 and 90, pieces 3 to 89 are refused here in sequential mode, while
    // those outside that range still get their chance.
    return !(options & picker_options::sequential) || piece < m_cursor || piece >= m_reverse_cursor;
}

// Runs grow over open pieces only, so they never swallow one that is partly downloaded.
bool piece_picker::expandable(int piece, typed_bitfield<piece_index_t> const& pieces) const noexcept
{
    return can_pick(piece, pieces) && m_piece_map[static_cast<std::size_t>(piece)].state == piece_open;
}

// m_ignore lists pieces already dealt with in the current call; pick_pieces and pick_free_blocks
// clear it at the start.
bool piece_picker::ignored(int piece) const noexcept
{
    return std::find(m_ignore.begin(), m_ignore.end(), piece) != m_ignore.end();
}

// Returns the half-open range of pieces around the given one that together can supply a contiguous
// run. The piece itself is not tested, so the caller must have found it pickable and open. The
// range shrinks where a neighbour is not expandable.
std::pair<int, int> piece_picker::expand_to_contiguous_range(int piece, int contiguous_blocks,
                                                             typed_bitfield<piece_index_t> const& pieces,
                                                             picker_options_t options) const
{
    // The random pass can drive its preference below 0; that asks for no run at all.
    if (contiguous_blocks <= 0) return {piece, piece + 1};
    // Rounded up to whole pieces: 10 blocks at 4 per piece give 3 pieces.
    int const len = (contiguous_blocks + m_blocks_per_piece - 1) / m_blocks_per_piece;
    bool const aligned = bool(options & picker_options::align_expanded_pieces);
    // With a length of 3, piece 7 lies in the aligned window 6 to 8. Unaligned, the run may reach
    // back to piece 5 and then extends upwards from wherever it stopped, so it is never longer
    // than 3 pieces.
    int const lower = aligned ? piece - piece % len : std::max(piece - len + 1, 0);
    int start = piece;
    while (start > lower && expandable(start - 1, pieces)) --start;
    int const upper = std::min(aligned ? lower + len : start + len, pieces.size());
    int end = piece + 1;
    while (end < upper && expandable(end, pieces)) ++end;
    return {start, end};
}

// Offers the blocks of one piece, or of a run around it, and returns how many are still wanted. An
// unchanged count means nothing was offered. The caller has to check can_pick first, because an
// open piece is not tested against the bitfield here.
int piece_picker::add_blocks(int piece, typed_bitfield<piece_index_t> const& pieces, std::vector<piece_block>& out,
                             int num_blocks, int prefer_contiguous_blocks, torrent_peer* peer, picker_options_t options)
{
    if (ignored(piece)) return num_blocks;
    auto const& e = m_piece_map[static_cast<std::size_t>(piece)];
    // Full, finished and zero-priority pieces have no free block to offer or are unwanted; partial
    // ones go by their block states, and an open piece falls through to the code below.
    switch (e.state)
    {
    case piece_full:
    case piece_full_reverse:
    case piece_finished:
    case piece_zero_prio: return num_blocks;
    case piece_downloading:
    case piece_downloading_reverse: {
        // With prioritize_partials every partial piece was offered already.
        if (options & picker_options::prioritize_partials) return num_blocks;
        // Both downloading states live in this queue, and a piece in either has an entry there, so
        // the iterator is dereferenced without a test.
        auto const it = find_download_entry(piece_downloading, piece_index_t(piece));
        return add_blocks_from_partial(*it, pieces, out, num_blocks, prefer_contiguous_blocks, peer, options);
    }
    default: break;
    }

    // A preference driven below 0 by an earlier expansion takes this piece whole.
    if (prefer_contiguous_blocks == 0)
    {
        int const n = std::min(blocks_to_download(piece_index_t(piece)), num_blocks);
        for (int b = 0; b < n; ++b) out.push_back({piece_index_t(piece), b});
        return std::max(num_blocks - n, 0);
    }

    auto const [first, last] = expand_to_contiguous_range(piece, prefer_contiguous_blocks, pieces, options);
    for (int k = first; k < last; ++k)
    {
        if (ignored(k))
        {
            if (--prefer_contiguous_blocks == 0 && num_blocks <= 0) return 0;
            continue;
        }
        // Later passes of the same call then skip the pieces of this run.
        m_ignore.push_back(k);
        int const n = blocks_to_download(piece_index_t(k));
        for (int b = 0; b < n; ++b)
        {
            out.push_back({piece_index_t(k), b});
            --num_blocks;
            --prefer_contiguous_blocks;
            // The run goes on past num_blocks until the preference is used up. Wanting 1 block
            // with a preference of 3 yields 3. As the length was rounded up, the preference can
            // reach 0 only in the last piece of the range, so leaving the inner loop is enough.
            if (prefer_contiguous_blocks == 0 && num_blocks <= 0) break;
        }
    }
    // A run may overshoot the request; the surplus is reported as 0 rather than as a negative
    // count.
    return std::max(num_blocks, 0);
}

// Offers the free blocks of a started piece, longest free run first. The blocks are scanned once
// to find that run and who else works on the piece; then the piece is skipped, put off to
// m_backup, or its blocks are added. Returns the number still wanted.
int piece_picker::add_blocks_from_partial(download_entry const& entry, typed_bitfield<piece_index_t> const& pieces,
                                          std::vector<piece_block>& out, int num_blocks, int prefer_contiguous_blocks,
                                          torrent_peer* peer, picker_options_t options)
{
    int const piece = int(entry.piece);
    if (piece >= pieces.size() || !pieces.bitfield::get_bit(piece) || entry.locked) return num_blocks;

    auto const blocks = blocks_of(entry);
    int const n = static_cast<int>(blocks.size());
    int run = 0;
    int best_run = 0;
    int best_start = 0;
    bool exclusive = true;
    bool exclusive_active = true;
    for (int i = 0; i < n; ++i)
    {
        auto const& b = blocks[static_cast<std::size_t>(i)];
        if (b.state == block_none)
        {
            ++run;
            continue;
        }
        // A run is measured when the block that ends it is met. With free blocks 0, 2, 3 and 4 of
        // 5, block 1 closes a run of one starting at 0.
        if (run > best_run)
        {
            best_run = run;
            best_start = i - run;
        }
        run = 0;
        // Any block held by someone else ends exclusivity, but only an outstanding request by a
        // known peer makes the piece actively shared.
        if (b.peer != peer)
        {
            exclusive = false;
            if (b.state == block_requested && b.peer != nullptr) exclusive_active = false;
        }
    }
    // Closes a run that reaches the end of the piece: in the same example it has length 3 and
    // starts at 5 - 3 = 2.
    if (run > best_run)
    {
        best_run = run;
        best_start = n - run;
    }

    // The loops below start here and wrap round, giving the order 2, 3, 4, 0. Without a preference
    // the blocks go in plain order from 0.
    int const start = prefer_contiguous_blocks != 0 ? best_start : 0;
    bool const on_parole = bool(options & picker_options::on_parole);
    // A peer on parole only gets pieces nobody else touched, so a bad piece points at one peer.
    if (on_parole && !exclusive) return num_blocks;

    if (best_run < prefer_contiguous_blocks && !exclusive_active && !on_parole)
    {
        // Too short a run while others download it: only a fallback.
        if (static_cast<int>(m_backup.size()) < num_blocks)
        {
            for (int k = 0; k < n; ++k)
            {
                int const i = (start + k) % n;
                if (blocks[static_cast<std::size_t>(i)].state == block_none) m_backup.push_back({entry.piece, i});
            }
        }
        return num_blocks;
    }

    for (int k = 0; k < n; ++k)
    {
        int const i = (start + k) % n;
        if (blocks[static_cast<std::size_t>(i)].state != block_none) continue;
        out.push_back({entry.piece, i});
        --num_blocks;
        // Until the preference is spent, a satisfied request does not stop the loop, so that the
        // run is not cut short.
        if (prefer_contiguous_blocks <= 0)
        {
            if (num_blocks <= 0) return 0;
        }
        else
        {
            --prefer_contiguous_blocks;
        }
    }
    return std::max(num_blocks, 0);
}

// Moves blocks from the front of m_backup to the result and returns the number still wanted. They
// are erased as they are taken, so the later backup stage cannot offer them again. A negative
// count takes nothing.
int piece_picker::take_backup(std::vector<piece_block>& out, int num_blocks)
{
    auto const n = std::min(m_backup.size(), static_cast<std::size_t>(std::max(num_blocks, 0)));
    out.insert(out.end(), m_backup.begin(), m_backup.begin() + static_cast<std::ptrdiff_t>(n));
    m_backup.erase(m_backup.begin(), m_backup.begin() + static_cast<std::ptrdiff_t>(n));
    return num_blocks - static_cast<int>(n);
}

// Offers the free blocks of a single piece, with no preference and no options. The scratch lists
// are cleared first, or leftovers of an earlier pick could hide the piece. For an open piece the
// caller must know that the peer has it, as add_blocks does not check.
void piece_picker::pick_free_blocks(piece_index_t piece, typed_bitfield<piece_index_t> const& pieces,
                                    torrent_peer* peer, std::vector<piece_block>& out)
{
    m_backup.clear();
    m_ignore.clear();
    int const left = add_blocks(int(piece), pieces, out, blocks_in_piece(piece), 0, peer, {});
    take_backup(out, left);
}

// Appends blocks worth requesting from one peer, going through numbered stages until num_blocks is
// met, and returns flags for the stages that were used. The result can exceed num_blocks when a
// contiguous run is preferred. Block states do not change here: a block stays free until
// mark_as_downloading is called for it, so a second call before that can return the same blocks.
picker_flags_t piece_picker::pick_pieces(typed_bitfield<piece_index_t> const& pieces,
                                         std::vector<piece_block>& interesting_blocks, int num_blocks,
                                         int prefer_contiguous_blocks, torrent_peer* peer, picker_options_t options,
                                         std::span<piece_index_t const> suggested_pieces, int num_peers, counters& pc)
{
    using namespace picker_flags;
    loop_counts loops{pc};
    m_backup.clear();
    m_ignore.clear();
    picker_flags_t reason{};

    // 1. Too many partial pieces for the peers at hand: finish them before opening more.
    auto const& partial_queue = m_downloads[piece_downloading];
    int const partials = static_cast<int>(partial_queue.size());
    // With 4 peers the limit is 6, so the seventh partial piece triggers it. The second test caps
    // the total at 2048 blocks whatever the number of peers: at 16 blocks per piece, 129 partials
    // are too many.
    if (partials > num_peers * 3 / 2 || partials * m_blocks_per_piece > 2048)
    {
        options |= picker_options::prioritize_partials;
        // With no preference, a partial piece is accepted however short its free runs are. options
        // and the preference are local copies, so the caller's values stay as they were.
        prefer_contiguous_blocks = 0;
        reason = partial_ratio;
    }
    else if (prefer_contiguous_blocks != 0)
    {
        reason = prefer_contiguous;
    }

    // 2. Partial pieces.
    if (options & picker_options::prioritize_partials)
    {
        // Holds pointers into the queue, which stay valid because picking does not alter
        // m_downloads.
        m_partials.clear();
        for (auto const& d : partial_queue)
        {
            ++loops.partial;
            if (can_pick(int(d.piece), pieces)) m_partials.push_back(&d);
        }
        if (options & picker_options::rarest_first)
        {
            reason |= rarest_first_partials;
            std::sort(m_partials.begin(), m_partials.end(), [&](download_entry const* a, download_entry const* b) {
                auto const ca = entry(a->piece).peer_count;
                auto const cb = entry(b->piece).peer_count;
                if (ca != cb) return ca < cb;
                // Equally rare pieces go by progress, the one with most blocks under way first, so
                // that it completes sooner.
                return a->requested + a->writing + a->finished > b->requested + b->writing + b->finished;
            });
        }
        for (auto const* d : m_partials)
        {
            reason |= prioritize_partials;
            num_blocks = add_blocks_from_partial(*d, pieces, interesting_blocks, num_blocks, prefer_contiguous_blocks,
                                                 peer, options);
            if (num_blocks <= 0) return reason;
            // The fallback blocks collected so far already cover the request, so the remaining
            // partials need no look.
            if (static_cast<int>(m_backup.size()) >= num_blocks) break;
        }
        // Partial pieces shared with others are used before any new piece is opened.
        num_blocks = take_backup(interesting_blocks, num_blocks);
        if (num_blocks <= 0) return reason;
    }

    // 3. Suggested pieces.
    for (piece_index_t const p : suggested_pieces)
    {
        ++loops.suggest;
        int const piece = int(p);
        // The range check comes first because can_pick indexes the piece map without one.
        if (piece < 0 || piece >= num_pieces() || !can_pick(piece, pieces)) continue;
        reason |= picker_flags::suggested_pieces;
        num_blocks = add_blocks(piece, pieces, interesting_blocks, num_blocks, prefer_contiguous_blocks, peer, options);
        // Keeps the later passes from offering the same piece again, also when add_blocks did not
        // record it itself.
        m_ignore.push_back(piece);
        if (num_blocks <= 0) return reason;
    }

    bool const reverse = bool(options & picker_options::reverse);

    // 4. Sequential order: top-priority pieces first, then the cursor range.
    if (options & picker_options::sequential)
    {
        if (m_dirty) rebuild_buckets();
        for (int const piece : m_pieces_by_priority)
        {
            // Stopping at the first other priority relies on the list holding the priority 7
            // pieces at its front.
            if (m_piece_map[static_cast<std::size_t>(piece)].priority != 7) break;
            if (!can_pick(piece, pieces)) continue;
            reason |= prio_sequential_pieces;
            num_blocks =
                add_blocks(piece, pieces, interesting_blocks, num_blocks, prefer_contiguous_blocks, peer, options);
            if (num_blocks <= 0) return reason;
        }
        // Offers one piece of the cursor range and returns true once the request is met. Priority
        // 7 is skipped because the loop above has offered those pieces.
        auto take = [&](int piece, picker_flags_t why) {
            if (!can_pick(piece, pieces) || m_piece_map[static_cast<std::size_t>(piece)].priority == 7) return false;
            reason |= why;
            num_blocks =
                add_blocks(piece, pieces, interesting_blocks, num_blocks, prefer_contiguous_blocks, peer, options);
            return num_blocks <= 0;
        };
        if (!reverse)
        {
            for (int piece = m_cursor; piece < m_reverse_cursor; ++piece)
                if (take(piece, sequential_pieces)) return reason;
        }
        else
        {
            for (int piece = m_reverse_cursor - 1; piece >= m_cursor; --piece)
                if (take(piece, reverse_sequential)) return reason;
        }
    }

    // Sequential mode comes here as well, for pieces outside the cursor range.
    if (options & (picker_options::rarest_first | picker_options::sequential))
    {
        // 5. The buckets, rarest first (or most common first in reverse).
        if (m_dirty) rebuild_buckets();
        // Reverse walks the same list from its end. The signed slot lets an empty list start at -1
        // and skip the loop.
        if (reverse)
        {
            for (int slot = static_cast<int>(m_pieces_by_priority.size()) - 1; slot >= 0; --slot)
            {
                ++loops.reverse_rare;
                int const piece = m_pieces_by_priority[static_cast<std::size_t>(slot)];
                if (!pickable_by_bucket_pass(piece, pieces, options)) continue;
                reason |= reverse_rarest_first;
                num_blocks =
                    add_blocks(piece, pieces, interesting_blocks, num_blocks, prefer_contiguous_blocks, peer, options);
                if (num_blocks <= 0) return reason;
            }
        }
        else
        {
            // 6. Extents recently started, so that neighbouring pieces complete together.
            if ((options & picker_options::piece_extent_affinity) && !m_recent_extents.empty())
            {
                int const size = extent_size();
                // Position of an extent found complete. Erasing waits until the loop is left,
                // since doing it inside would shift the positions still to be visited. One extent
                // at most is removed per call.
                int to_remove = -1;
                for (int k = 0; k < static_cast<int>(m_recent_extents.size()); ++k)
                {
                    int const first = m_recent_extents[static_cast<std::size_t>(k)] * size;
                    int const last = std::min(first + size, num_pieces());
                    bool all_had = true;
                    for (int piece = first; piece < last; ++piece)
                    {
                        // Tested ahead of the pickable check, so that pieces this peer lacks still
                        // count as missing.
                        all_had = all_had && m_piece_map[static_cast<std::size_t>(piece)].have();
                        if (!pickable_by_bucket_pass(piece, pieces, options)) continue;
                        reason |= extent_affinity;
                        num_blocks = add_blocks(piece, pieces, interesting_blocks, num_blocks, prefer_contiguous_blocks,
                                                peer, options);
                        if (num_blocks <= 0)
                        {
                            if (to_remove != -1) m_recent_extents.erase(m_recent_extents.begin() + to_remove);
                            return reason;
                        }
                    }
                    // Removing a completed extent makes room for record_extent to add another.
                    if (all_had) to_remove = k;
                }
                if (to_remove != -1) m_recent_extents.erase(m_recent_extents.begin() + to_remove);
            }
            for (int const piece : m_pieces_by_priority)
            {
                ++loops.rare;
                if (!pickable_by_bucket_pass(piece, pieces, options)) continue;
                reason |= rarest_first;
                num_blocks =
                    add_blocks(piece, pieces, interesting_blocks, num_blocks, prefer_contiguous_blocks, peer, options);
                if (num_blocks <= 0) return reason;
            }
        }
    }
    else if (num_pieces() > 0)
    {
        // 7. Random order from a random start, each piece once.
        int const start = static_cast<int>(random(static_cast<std::uint32_t>(num_pieces() - 1)));
        int piece = start;
        while (num_blocks > 0)
        {
            int next = piece + 1;
            if (can_pick(piece, pieces) && !ignored(piece))
            {
                // add_blocks handles partial pieces and short preferences. Otherwise the run is
                // expanded here, where the preference shared by the whole walk is lowered: with 8
                // blocks preferred and 4 per piece, an isolated open piece uses 4 and leaves 4 for
                // the next run.
                if (prefer_contiguous_blocks < 2 || m_piece_map[static_cast<std::size_t>(piece)].state != piece_open)
                {
                    reason |= random_pieces;
                    num_blocks = add_blocks(piece, pieces, interesting_blocks, num_blocks, prefer_contiguous_blocks,
                                            peer, options);
                }
                else
                {
                    auto const [first, last] =
                        expand_to_contiguous_range(piece, prefer_contiguous_blocks, pieces, options);
                    for (int k = first; k < last; ++k)
                    {
                        if (ignored(k))
                        {
                            if (--prefer_contiguous_blocks == 0 && num_blocks <= 0) break;
                            continue;
                        }
                        m_ignore.push_back(k);
                        reason |= random_pieces;
                        int const n = blocks_in_piece(piece_index_t(k));
                        for (int b = 0; b < n; ++b)
                        {
                            ++loops.rand;
                            interesting_blocks.push_back({piece_index_t(k), b});
                            --num_blocks;
                            --prefer_contiguous_blocks;
                            if (num_blocks <= 0 && prefer_contiguous_blocks <= 0) break;
                        }
                    }
                    // Continue behind the run, whose pieces are all in m_ignore by now.
                    next = last;
                }
            }
            else
            {
                ++loops.rand_start;
            }
            if (next >= num_pieces()) next = 0;
            if (next == start) break;
            piece = next;
        }
    }

    // 8. Blocks of partial pieces others work on.
    if (num_blocks <= 0) return reason;
    // The flag is set whenever this stage is reached, even if m_backup turns out to be empty.
    reason |= backup1;
    num_blocks = take_backup(interesting_blocks, num_blocks);
    if (num_blocks <= 0) return reason;

    // 9. End game: one block another peer has requested, never for a peer on parole.
    if (options & picker_options::on_parole) return reason;
    // Bounds the candidates by the fixed array. An empty pair of queues means there is nothing to
    // double up on.
    int const cap = std::min(max_end_game_entries,
                             static_cast<int>(m_downloads[piece_downloading].size() + m_downloads[piece_full].size()));
    if (cap == 0) return reason;
    std::array<download_entry const*, max_end_game_entries> candidates;
    int count = 0;
    for (auto const& d : m_downloads[piece_full])
    {
        if (count == cap) break;
        int const piece = int(d.piece);
        // The bitfield may be shorter than the torrent, so its size is tested first. Entries of
        // the array beyond count are not initialised and must not be read.
        if (piece < pieces.size() && pieces.bitfield::get_bit(piece))
            candidates[static_cast<std::size_t>(count++)] = &d;
    }
    // Draws candidates at random until one has a block requested by somebody else. Each failure
    // shrinks the set, so the loop ends.
    while (count > 0)
    {
        ++loops.busy;
        int const i = static_cast<int>(random(static_cast<std::uint32_t>(count - 1)));
        auto const blocks = blocks_of(*candidates[static_cast<std::size_t>(i)]);
        int busy = 0;
        for (auto const& b : blocks)
            if (b.state == block_requested && b.peer != peer) ++busy;
        if (busy > 0)
        {
            reason |= end_game;
            // Picks one of the matching blocks by rank. With 3 of them, a draw of 1 skips the
            // first and takes the second.
            int chosen = static_cast<int>(random(static_cast<std::uint32_t>(busy - 1)));
            for (int k = 0; k < static_cast<int>(blocks.size()); ++k)
            {
                auto const& b = blocks[static_cast<std::size_t>(k)];
                if (b.state != block_requested || b.peer == peer) continue;
                if (chosen-- == 0)
                {
                    interesting_blocks.push_back({candidates[static_cast<std::size_t>(i)]->piece, k});
                    break;
                }
            }
            // A single duplicate request is enough, however many blocks are still wanted.
            break;
        }
        // The last candidate fills the gap, so indices 0 to count - 1 stay usable without shifting
        // the rest.
        candidates[static_cast<std::size_t>(i)] = candidates[static_cast<std::size_t>(count - 1)];
        --count;
    }
    return reason;
}

} // namespace quillon::aux
