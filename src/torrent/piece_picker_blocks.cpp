// The piece picker's downloading pieces: download entries in their four queues and the state of
// every block from request to disk.
#include "quillon/aux/piece_picker.hpp"

#include <algorithm>

namespace quillon::aux {

namespace {

// std::lower_bound needs each queue sorted by piece number; open_download_entry and
// requeue_download_entry keep that order by inserting at the position this comparison yields.
bool by_piece(piece_picker::download_entry const& e, piece_index_t p) noexcept { return e.piece < p; }

bool is_reverse(int state) noexcept
{
    return state == piece_picker::piece_downloading_reverse || state == piece_picker::piece_full_reverse;
}

} // namespace

// Maps a piece state to the index of the queue in m_downloads that holds its entry. A reverse
// state shares the queue of its forward twin, so a change of direction touches the state in the
// piece map and moves no entry. piece_open comes back unchanged and is no queue to search, so
// callers test for it first.
int piece_picker::queue_of(int state) noexcept
{
    switch (state)
    {
    case piece_downloading_reverse: return piece_downloading;
    case piece_full_reverse: return piece_full;
    default: return state;
    }
}

// Binary search that returns the queue's end when the piece has no entry there. The iterator lasts
// until the next insertion or erasure in the same queue.
piece_picker::download_iterator piece_picker::find_download_entry(int queue, piece_index_t piece)
{
    auto& q = m_downloads[queue];
    auto it = std::lower_bound(q.begin(), q.end(), piece, by_piece);
    return it != q.end() && it->piece == piece ? it : q.end();
}

std::vector<piece_picker::download_entry>::const_iterator piece_picker::find_download_entry(int queue,
                                                                                            piece_index_t piece) const
{
    auto const& q = m_downloads[queue];
    auto it = std::lower_bound(q.begin(), q.end(), piece, by_piece);
    return it != q.end() && it->piece == piece ? it : q.end();
}

piece_picker::download_entry const* piece_picker::find_entry(piece_index_t piece) const
{
    int const state = entry(piece).state;
    if (state == piece_open) return nullptr;
    int const queue = queue_of(state);
    auto it = find_download_entry(queue, piece);
    return it == m_downloads[queue].end() ? nullptr : &*it;
}

// Unlike the const overload, this one does not test for piece_open: the caller must have ruled it
// out. The result can be the end of the queue.
piece_picker::download_iterator piece_picker::find_entry(piece_index_t piece)
{
    return find_download_entry(queue_of(entry(piece).state), piece);
}

// The blocks of all entries share one vector, cut into ranges of m_blocks_per_piece: with 16
// blocks per piece, range 3 starts at element 48. An entry stores the range number, so it can move
// between queues without touching its blocks. The pointer itself dies when open_download_entry
// grows the vector.
piece_picker::block_entry* piece_picker::mutable_blocks(download_entry const& e) noexcept
{
    return m_block_info.data() + std::size_t{e.block_range} * static_cast<std::size_t>(m_blocks_per_piece);
}

// The span stops at the piece's own block count, so a short last piece does not expose the unused
// tail of its range.
std::span<piece_picker::block_entry const> piece_picker::blocks_of(download_entry const& e) const
{
    return {m_block_info.data() + std::size_t{e.block_range} * static_cast<std::size_t>(m_blocks_per_piece),
            static_cast<std::size_t>(blocks_in_piece(e.piece))};
}

// Call open_piece_for first: with the state still piece_open, requeue_download_entry would return
// at once and the entry would stay in the piece_downloading queue whatever its priority. The
// returned iterator is where the entry ended up.
piece_picker::download_iterator piece_picker::open_download_entry(piece_index_t piece)
{
    std::uint32_t range;
    if (!m_free_block_ranges.empty())
    {
        // A range released by erase_download_entry is reused; its old block states are reset
        // below.
        range = m_free_block_ranges.back();
        m_free_block_ranges.pop_back();
    }
    else
    {
        range = static_cast<std::uint32_t>(m_block_info.size() / static_cast<std::size_t>(m_blocks_per_piece));
        m_block_info.resize(m_block_info.size() + static_cast<std::size_t>(m_blocks_per_piece));
    }
    download_entry d;
    d.piece = piece;
    d.block_range = range;
    // Fetched after the resize above, which may move the whole vector.
    block_entry* blocks = mutable_blocks(d);
    int const n = blocks_in_piece(piece);
    // With 16 blocks of which 14 are wanted, blocks 14 and 15 start as finished and the count
    // starts at 2, so the 14 real blocks bring it to the 16 that completion tests compare with.
    int const wanted = blocks_to_download(piece);
    for (int i = 0; i < n; ++i)
    {
        // Whole pad blocks at the end of the piece are never downloaded.
        blocks[i] = block_entry{};
        if (i >= wanted)
        {
            blocks[i].state = block_finished;
            ++d.finished;
        }
    }
    auto& q = m_downloads[piece_downloading];
    auto it = q.insert(std::lower_bound(q.begin(), q.end(), piece, by_piece), d);
    return requeue_download_entry(it);
}

// Returns the block range to the free list and reopens the piece. The queue is worked out before
// the state is reset, and the entry is erased last because its fields are read until then. The
// buckets are left alone, so callers compare or pass on the pick priority they took beforehand.
void piece_picker::erase_download_entry(download_iterator it)
{
    m_free_block_ranges.push_back(it->block_range);
    auto& e = entry(it->piece);
    int const queue = queue_of(e.state);
    e.state = piece_open;
    m_downloads[queue].erase(it);
}

// An entry given up before its piece became had: a passed flag leaves the had counters with it.
void piece_picker::drop_download_entry(download_iterator it)
{
    if (it->passed) count_passed(int(it->piece), -1);
    erase_download_entry(it);
}

// Files an entry under the state its counters call for. Call it after changing requested, writing
// or finished, and continue with the returned iterator: a move invalidates the one passed in.
piece_picker::download_iterator piece_picker::requeue_download_entry(download_iterator it)
{
    auto& e = entry(it->piece);
    int const current = e.state;
    if (current == piece_open) return it;
    int const n = blocks_in_piece(it->piece);
    int const progress = it->requested + it->writing + it->finished;
    int next;
    // Priority 0 overrides progress, so an unwanted piece is parked in piece_zero_prio however
    // many blocks it has.
    if (e.priority == 0)
    {
        next = piece_zero_prio;
    }
    else if (progress + it->hashing == 0)
    {
        return it;
    }
    else if (progress < n)
    {
        next = is_reverse(current) ? piece_downloading_reverse : piece_downloading;
    }
    else if (it->requested == 0)
    {
        next = piece_finished;
    }
    else
    {
        next = is_reverse(current) ? piece_full_reverse : piece_full;
    }
    if (next == current) return it;

    // Copied before the erase, which destroys the original.
    download_entry const copy = *it;
    m_downloads[queue_of(current)].erase(it);
    // Read before the state changes, so that update_buckets learns where the piece used to be.
    int const old = pick_priority(e);
    e.state = static_cast<std::uint32_t>(next);
    auto& q = m_downloads[queue_of(next)];
    auto placed = q.insert(std::lower_bound(q.begin(), q.end(), copy.piece, by_piece), copy);
    update_buckets(int(copy.piece), old);
    return placed;
}

// An open piece starts downloading: its entry opens and its bucket follows the new state.
void piece_picker::open_piece_for(piece_index_t piece, int state)
{
    auto& e = entry(piece);
    int const old = pick_priority(e);
    e.state = static_cast<std::uint32_t>(state);
    if (old != -1 && !m_dirty) move_in_buckets(old, e.position);
}

// Registers a request by peer and returns false if the block has already been received. The first
// request opens the piece; later ones for the same block raise num_peers, while requested counts
// the block once.
bool piece_picker::mark_as_downloading(piece_block block, torrent_peer* peer, picker_options_t options)
{
    auto& e = entry(block.piece_index);
    bool const reverse = bool(options & picker_options::reverse);
    if (e.state == piece_open)
    {
        open_piece_for(block.piece_index, reverse ? piece_downloading_reverse : piece_downloading);
        if (options & picker_options::piece_extent_affinity) record_extent(int(block.piece_index));
        auto it = open_download_entry(block.piece_index);
        auto& b = mutable_blocks(*it)[block.block_index];
        if (b.state == block_finished) return false;
        b.peer = peer;
        b.state = block_requested;
        b.num_peers = 1;
        ++it->requested;
        requeue_download_entry(it);
        return true;
    }

    auto it = find_entry(block.piece_index);
    auto& b = mutable_blocks(*it)[block.block_index];
    if (b.state == block_writing || b.state == block_finished) return false;

    // A piece turns to reverse only while none of its blocks is requested, so one reverse request
    // cannot flip a piece that others are fetching forwards.
    if (reverse && !is_reverse(e.state) && it->requested == 0)
    {
        int const old = pick_priority(e);
        if (e.state == piece_downloading)
            e.state = piece_downloading_reverse;
        else if (e.state == piece_full)
            e.state = piece_full_reverse;
        if (old != -1 && !m_dirty) move_in_buckets(old, e.position);
    }
    b.peer = peer;
    if (b.state != block_requested)
    {
        b.state = block_requested;
        ++it->requested;
        // The entry may move here, so the iterator is not used again. The block reference stays
        // valid, because requeueing does not resize m_block_info.
        requeue_download_entry(it);
    }
    ++b.num_peers;
    if (reverse) return true;
    // A forward request turns a piece started in reverse back into a forward one.
    if (is_reverse(e.state))
    {
        int const old = pick_priority(e);
        e.state = e.state == piece_downloading_reverse ? piece_downloading : piece_full;
        if (old != -1 && !m_dirty) move_in_buckets(old, e.position);
    }
    return true;
}

// Records that a block's data has arrived and awaits the disk. False means the block was written
// or being written already, or the piece is had, so the data is a duplicate. An unrequested block
// is accepted and opens the piece if needed.
bool piece_picker::mark_as_writing(piece_block block, torrent_peer* peer)
{
    auto& e = entry(block.piece_index);
    if (e.state != piece_open)
    {
        auto it = find_entry(block.piece_index);
        auto& b = mutable_blocks(*it)[block.block_index];
        b.peer = peer;
        if (b.state == block_requested) --it->requested;
        if (b.state == block_writing || b.state == block_finished) return false;
        ++it->writing;
        b.state = block_writing;
        // Outstanding requests by other peers are forgotten; a later abort_download for them does
        // nothing, since the block is no longer in the requested state.
        b.num_peers = 0;
        requeue_download_entry(it);
        return true;
    }
    if (e.have()) return false;
    open_piece_for(block.piece_index, piece_downloading);
    auto it = open_download_entry(block.piece_index);
    auto& b = mutable_blocks(*it)[block.block_index];
    if (b.state == block_finished) return false;
    b.peer = peer;
    b.state = block_writing;
    b.num_peers = 0;
    it->writing = 1;
    requeue_download_entry(it);
    return true;
}

// Records a block as being on disk. Blocks may also arrive here without passing through
// mark_as_writing, which opens the piece when it has no entry yet.
void piece_picker::mark_as_finished(piece_block block, torrent_peer* peer)
{
    auto& e = entry(block.piece_index);
    if (e.state == piece_open)
    {
        if (e.have()) return;
        open_piece_for(block.piece_index, piece_downloading);
        auto it = open_download_entry(block.piece_index);
        auto& b = mutable_blocks(*it)[block.block_index];
        if (b.state == block_finished) return;
        b.peer = peer;
        ++it->finished;
        b.state = block_finished;
        it = requeue_download_entry(it);
        // A one-block piece may be complete now; it still waits for its hash check.
        return;
    }
    auto it = find_entry(block.piece_index);
    auto& b = mutable_blocks(*it)[block.block_index];
    if (b.state == block_finished) return;
    // A null peer keeps the one stored when writing began, so the record of who sent the block
    // survives.
    if (!(b.state == block_writing && peer == nullptr)) b.peer = peer;
    ++it->finished;
    if (b.state == block_writing) --it->writing;
    b.state = block_finished;
    it = requeue_download_entry(it);
    // The hash can pass before the last write is done. In that case this call completes the piece;
    // in the opposite order hash_passed does.
    if (it->finished >= blocks_in_piece(block.piece_index) && it->passed && !it->hashing) mark_had(block.piece_index);
}

// Takes back a block whose write was cancelled. A block in any other state keeps it, and the entry
// is dropped once no block is in progress and no hash is running.
void piece_picker::mark_as_canceled(piece_block block, torrent_peer* peer)
{
    auto& e = entry(block.piece_index);
    if (e.state == piece_open) return;
    auto it = find_entry(block.piece_index);
    auto& b = mutable_blocks(*it)[block.block_index];
    if (b.state == block_finished) return;
    b.peer = peer;
    if (b.state != block_writing) return;
    --it->writing;
    b.state = block_none;
    it = requeue_download_entry(it);
    if (it->writing + it->finished + it->requested + it->hashing == 0)
    {
        // Taken after the requeue, which may already have moved the piece in the buckets.
        int const old = pick_priority(e);
        drop_download_entry(it);
        if (pick_priority(e) != old) update_buckets(int(block.piece_index), old);
    }
}

// Withdraws one peer's request. With two requesters num_peers goes from 2 to 1 and the block stays
// requested; the second abort brings it to 0 and frees the block for picking.
void piece_picker::abort_download(piece_block block, torrent_peer* peer)
{
    auto& e = entry(block.piece_index);
    if (e.state == piece_open) return;
    auto it = find_entry(block.piece_index);
    auto& b = mutable_blocks(*it)[block.block_index];
    if (b.state != block_requested) return;
    int const old = pick_priority(e);
    if (b.num_peers != 0) --b.num_peers;
    if (b.peer == peer) b.peer = nullptr;
    if (b.num_peers > 0) return;
    b.peer = nullptr;
    b.state = block_none;
    --it->requested;
    if (it->finished + it->writing + it->requested + it->hashing == 0)
    {
        drop_download_entry(it);
        update_buckets(int(block.piece_index), old);
    }
    else
    {
        requeue_download_entry(it);
    }
}

// Frees a block whose write failed and locks the piece. The lock makes hash_passed ignore a result
// for it and keeps add_blocks_from_partial from offering its blocks until restore_piece lifts it.
void piece_picker::write_failed(piece_block block)
{
    auto& e = entry(block.piece_index);
    if (e.state == piece_open) return;
    auto it = find_entry(block.piece_index);
    if (it == m_downloads[queue_of(e.state)].end()) return;
    auto& b = mutable_blocks(*it)[block.block_index];
    if (b.state == block_finished) return;
    if (b.state == block_writing) --it->writing;
    b.state = block_none;
    b.peer = nullptr;
    // The flag and the counters change together, so a pass already counted is taken back exactly
    // once.
    if (it->passed)
    {
        it->passed = 0;
        count_passed(int(block.piece_index), -1);
    }
    it->locked = 1;
    requeue_download_entry(it);
}

// Records a good hash. The piece becomes had at once if all its blocks are on disk; otherwise the
// flag waits for mark_as_finished to see the last one.
void piece_picker::hash_passed(piece_index_t piece)
{
    auto& e = entry(piece);
    if (e.state == piece_open) return;
    auto it = find_entry(piece);
    if (it->locked) return;
    // Counted once: mark_had sees the flag and leaves the counters alone.
    if (!it->passed)
    {
        it->passed = 1;
        count_passed(int(piece), 1);
    }
    if (it->finished >= blocks_in_piece(piece)) mark_had(piece);
}

// Bars a piece from being picked or passed, and takes back a pass already counted. restore_piece
// ends the lock.
void piece_picker::lock_piece(piece_index_t piece)
{
    auto& e = entry(piece);
    if (e.state == piece_open) return;
    auto it = find_entry(piece);
    if (it == m_downloads[queue_of(e.state)].end()) return;
    if (it->passed)
    {
        it->passed = 0;
        count_passed(int(piece), -1);
    }
    it->locked = 1;
}

// Unlocks a piece and throws away the given blocks, or the whole entry when the list is empty. If
// 4 blocks are finished and block 2 is given, finished drops to 3, the entry returns to the
// downloading queue and the other blocks are kept.
void piece_picker::restore_piece(piece_index_t piece, std::span<int const> blocks)
{
    auto& e = entry(piece);
    if (e.state == piece_open) return;
    auto it = find_entry(piece);
    it->locked = 0;
    if (!blocks.empty())
    {
        block_entry* info = mutable_blocks(*it);
        for (int const i : blocks)
        {
            auto& b = info[i];
            if (b.state == block_writing)
                --it->writing;
            else if (b.state == block_finished)
                --it->finished;
            // A requested block is still on its way, so its state and peer stay as they are.
            if (b.state == block_requested) continue;
            b.state = block_none;
            b.peer = nullptr;
        }
        it = requeue_download_entry(it);
        if (it->requested + it->writing + it->finished != 0) return;
    }
    // Taken after the requeue above, which may have moved the piece in the buckets already.
    int const old = pick_priority(e);
    drop_download_entry(it);
    if (pick_priority(e) != old) update_buckets(int(piece), old);
}

// While the flag is set, mark_as_canceled and abort_download keep an entry that has no blocks
// left, and mark_as_finished does not turn the piece into a had one.
void piece_picker::started_hashing(piece_index_t piece)
{
    if (entry(piece).state == piece_open) return;
    find_entry(piece)->hashing = 1;
}

void piece_picker::done_hashing(piece_index_t piece)
{
    if (entry(piece).state == piece_open) return;
    find_entry(piece)->hashing = 0;
}

// ---- queries ----

bool piece_picker::is_requested(piece_block block) const
{
    auto const* d = find_entry(block.piece_index);
    return d != nullptr && blocks_of(*d)[static_cast<std::size_t>(block.block_index)].state == block_requested;
}

// True once the data has been received, even if it is still being written; is_finished asks for
// the block to be on disk.
bool piece_picker::is_downloaded(piece_block block) const
{
    if (is_had(block.piece_index)) return true;
    auto const* d = find_entry(block.piece_index);
    if (d == nullptr) return false;
    int const state = blocks_of(*d)[static_cast<std::size_t>(block.block_index)].state;
    return state == block_writing || state == block_finished;
}

bool piece_picker::is_finished(piece_block block) const
{
    if (is_had(block.piece_index)) return true;
    auto const* d = find_entry(block.piece_index);
    return d != nullptr && blocks_of(*d)[static_cast<std::size_t>(block.block_index)].state == block_finished;
}

int piece_picker::num_peers(piece_block block) const
{
    auto const* d = find_entry(block.piece_index);
    return d == nullptr ? 0 : blocks_of(*d)[static_cast<std::size_t>(block.block_index)].num_peers;
}

bool piece_picker::is_hashing(piece_index_t piece) const
{
    auto const* d = find_entry(piece);
    return d != nullptr && d->hashing;
}

// Counts blocks still being written, so true does not mean that the whole piece is on disk.
bool piece_picker::is_piece_finished(piece_index_t piece) const
{
    if (is_had(piece)) return true;
    auto const* d = find_entry(piece);
    return d != nullptr && d->finished + d->writing >= blocks_in_piece(piece);
}

// Without an entry, the counts are made up from whether the piece is had, and block_range 0 does
// not refer to any blocks of this piece. The fields not assigned here keep the caller's values.
void piece_picker::piece_info(piece_index_t piece, download_entry& out) const
{
    if (auto const* d = find_entry(piece))
    {
        out = *d;
        return;
    }
    out.piece = piece;
    out.block_range = 0;
    out.writing = 0;
    out.requested = 0;
    out.finished = is_had(piece) ? static_cast<std::uint16_t>(blocks_in_piece(piece)) : 0;
}

// One slot per block, null where no peer is recorded.
std::vector<torrent_peer*> piece_picker::get_downloaders(piece_index_t piece) const
{
    std::vector<torrent_peer*> out(static_cast<std::size_t>(blocks_in_piece(piece)), nullptr);
    if (auto const* d = find_entry(piece))
    {
        auto const blocks = blocks_of(*d);
        for (std::size_t i = 0; i < blocks.size(); ++i) out[i] = blocks[i].peer;
    }
    return out;
}

std::vector<piece_picker::download_entry> piece_picker::download_queue() const
{
    std::vector<download_entry> out;
    out.reserve(static_cast<std::size_t>(download_queue_size()));
    for (auto const& q : m_downloads) out.insert(out.end(), q.begin(), q.end());
    return out;
}

// Finds pieces whose hash passed while some blocks have yet to reach the disk.
bool piece_picker::has_unwritten_passed_piece() const
{
    for (auto const& q : m_downloads)
        for (auto const& d : q)
            if (d.passed && d.finished < blocks_in_piece(d.piece)) return true;
    return false;
}

int piece_picker::download_queue_size() const noexcept
{
    std::size_t n = 0;
    for (auto const& q : m_downloads) n += q.size();
    return static_cast<int>(n);
}

// Walks the whole vector, including ranges on the free list, so no block keeps the pointer. Block
// states and num_peers are unchanged.
void piece_picker::clear_peer(torrent_peer* peer)
{
    for (auto& b : m_block_info)
        if (b.peer == peer) b.peer = nullptr;
}

void piece_picker::clear_all_peers()
{
    for (auto& b : m_block_info) b.peer = nullptr;
}

} // namespace quillon::aux
