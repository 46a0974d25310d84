// The write-back block cache of the positional-I/O back end.
#include "quillon/aux/disk_cache.hpp"

#include "quillon/aux/buffer_free_list.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/disk_buffer_pool.hpp"
#include "quillon/aux/pread_storage.hpp"
#include "quillon/file_storage.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstring>
#include <thread>

namespace quillon::aux {

namespace {

// Spans of up to this many blocks flush with their job list on the stack.
constexpr std::size_t stack_blocks = 512;

job::write& write_of(disk_job* j) { return std::get<job::write>(j->action); }

} // namespace

// The last block takes what is left: with blocks of 16384 bytes, block 2 of a 40000-byte piece has
// 40000 - 32768 = 7232. The index has to be below num_blocks(), or the result is zero or negative.
int disk_cache::cache_piece::block_size(int block) const noexcept
{
    return std::min(default_block_size, piece_size - block * default_block_size);
}

disk_cache::disk_cache(boost::asio::io_context& ios, disk_buffer_pool& pool, counters& stats)
    : m_pool(pool), m_stats(stats), m_watermark(ios)
{}

// Kept buffers are bare pointers, so they have to be given back by hand. Write jobs still in a
// block are neither completed nor freed here; they have to be flushed or dropped before the cache
// goes.
disk_cache::~disk_cache()
{
    for (auto& [k, p] : m_pieces)
        for (auto& b : p->blocks)
            if (b.kept != nullptr) free_buffer(b.kept);
}

void disk_cache::free_buffer(char* buf)
{
    if (m_allocator != nullptr) m_allocator->free_buffer(buf);
}

void disk_cache::set_max_blocks(int limit)
{
    std::lock_guard lock(m_mutex);
    m_watermark.set_max(limit);
}

std::optional<int> disk_cache::cache_flush_target()
{
    std::lock_guard lock(m_mutex);
    return m_watermark.flush_target(level());
}

disk_cache::stats disk_cache::cache_stats()
{
    std::lock_guard lock(m_mutex);
    return {m_unhashed, level()};
}

disk_cache::cache_piece* disk_cache::find(storage_index_t storage, piece_index_t piece)
{
    auto const it = m_pieces.find({storage, piece});
    return it == m_pieces.end() ? nullptr : it->second.get();
}

// A dirty block's bytes are reached through its write job, even while the buffer itself sits in
// the block-hash queue. Null means that the cache has no data for the block. The pointer holds
// only under the mutex, or while the piece's hashing flag keeps the buffer from being freed.
char const* disk_cache::block_data(cache_block const& b) noexcept
{
    if (b.job != nullptr) return std::get<job::write>(b.job->action).data;
    return b.kept;
}

void disk_cache::request_flush(cache_piece& p)
{
    if (!p.flush_requested()) m_flush_requested.push_back(p);
}

void disk_cache::request_hashing(cache_piece& p)
{
    if (!p.hash_requested()) m_hash_requested.push_back(p);
}

// m_ahead ranks pieces by how far hashing has got beyond writing, so a piece has to leave it
// before its cursors change. When the hash and flush cursors go from 5 and 2 to 6 and 3, the lead
// stays 3 and the order needs no touch. A piece without a lead is not linked.
void disk_cache::set_cursors(cache_piece& p, int hash_cursor, int flush_cursor)
{
    if (hash_cursor - flush_cursor == p.ahead())
    {
        p.hash_cursor = hash_cursor;
        p.flush_cursor = flush_cursor;
        return;
    }
    if (p.ahead_hook.is_linked()) p.ahead_hook.unlink();
    p.hash_cursor = hash_cursor;
    p.flush_cursor = flush_cursor;
    // Behind pieces of the same rank: they got there first.
    if (p.ahead() > 0) m_ahead.insert(p);
}

// Stores write_job in its block and answers with a set of bits: hold back, flush, or start
// hashing. On duplicate the job is not stored, so it stays with the caller, its buffer already
// given back.
int disk_cache::insert_block(storage_index_t storage, piece_index_t piece, int block, bool flush_piece,
                             std::shared_ptr<disk_observer> const& observer, disk_job* write_job,
                             write_piece_info const& info)
{
    std::lock_guard lock(m_mutex);
    auto& slot = m_pieces[{storage, piece}];
    if (!slot)
    {
        slot = std::make_unique<cache_piece>();
        slot->storage = storage;
        slot->piece = piece;
        slot->piece_size = info.piece_size;
        slot->v2_piece_size = info.v2_piece_size;
        slot->blocks.resize(static_cast<std::size_t>((info.piece_size + default_block_size - 1) / default_block_size));
        if (info.v1) slot->ph.emplace();
    }
    cache_piece& p = *slot;
    auto& w = write_of(write_job);
    cache_block& b = p.blocks[static_cast<std::size_t>(block)];
    // A block the cache still holds data for is an end-game duplicate: the data is the same, the
    // first copy stays and this one is given back at once.
    if (b.dirty() || b.kept != nullptr)
    {
        w.buf.reset();
        return duplicate;
    }
    if (m_allocator == nullptr) m_allocator = w.buf.allocator();
    // The address is noted apart from the holder, because the holder may move to the block-hash
    // queue below while readers and hashers still need the bytes.
    w.data = w.buf.data();
    // The running hash already took this block, from data no longer held: a check that ran after
    // the piece was cleared read the file, which may hold nothing of it. The new data starts it over.
    if (p.needs_v1() && !p.hashing && (block < p.hash_cursor || p.hashed)) restart_hash(p);

    if (info.v2)
    {
        // The v2 piece can end before the v1 piece does. With 20000 bytes and blocks of 16384,
        // block 1 has 3616 bytes to hash; a block past the end gets no request.
        int const length = std::min(p.v2_piece_size - block * default_block_size, static_cast<int>(w.buffer_size));
        if (length > 0)
        {
            m_block_hashes.push_back({storage, piece, info.storage, block, length, std::move(w.buf)});
            ++p.pending_block_hashes;
        }
    }
    b.job = write_job;
    b.flushed = false;
    // A buffer that moved to the queue counts in the level there; counting it here too would count
    // it twice.
    if (w.buf) ++m_cached_buffers;
    // m_unhashed counts blocks that have data in memory and lie at or past the v1 hash cursor.
    if (p.needs_v1() && block >= p.hash_cursor) ++m_unhashed;
    ++p.dirty;
    if (flush_piece || p.hash_cursor == p.num_blocks() || p.hashed) request_flush(p);

    int result = 0;
    if (m_watermark.has_back_pressure(level(), observer)) result |= back_pressure;
    if (m_watermark.flush_target(level())) result |= flush_due;
    // The v1 hash takes blocks strictly in order, so only the block at the cursor can set it
    // going. With the cursor at 2, block 4 just waits, while block 2 asks for hashing.
    if (p.needs_v1() && p.hash_cursor == block && !p.hashed && !p.hash_requested())
    {
        request_hashing(p);
        result |= start_hashing;
    }
    return result;
}

// True means that the cache has the block, not that out was filled: when no buffer can be had,
// true comes back with out untouched. The copy is made under the mutex, which keeps the source
// from being freed.
bool disk_cache::read_block(storage_index_t storage, piece_index_t piece, int block, disk_buffer_holder& out,
                            int offset, int length)
{
    std::lock_guard lock(m_mutex);
    auto* p = find(storage, piece);
    if (p == nullptr || block >= p->num_blocks()) return false;
    char const* data = block_data(p->blocks[static_cast<std::size_t>(block)]);
    if (data == nullptr) return false;
    char* buf = m_pool.allocate_buffer("send buffer");
    if (buf == nullptr) return true;
    out = disk_buffer_holder(m_pool, buf);
    std::memcpy(buf, data + offset, static_cast<std::size_t>(length));
    return true;
}

// Serves a read that crosses from one block into the next. The result adds 2 for the first part
// and 1 for the second, so 3 is a full hit and 0 a miss; -1 says that no buffer could be had. On 1
// or 2 the missing part of out is left unset for the caller to fill.
int disk_cache::read_two_blocks(storage_index_t storage, piece_index_t piece, int block, disk_buffer_holder& out,
                                int offset, int first_length, int total_length)
{
    std::lock_guard lock(m_mutex);
    auto* p = find(storage, piece);
    if (p == nullptr || block + 1 >= p->num_blocks()) return 0;
    char const* first = block_data(p->blocks[static_cast<std::size_t>(block)]);
    char const* second = block_data(p->blocks[static_cast<std::size_t>(block + 1)]);
    if (first == nullptr && second == nullptr) return 0;
    char* buf = m_pool.allocate_buffer("send buffer");
    if (buf == nullptr) return -1;
    out = disk_buffer_holder(m_pool, buf);
    int result = 0;
    if (first != nullptr)
    {
        std::memcpy(buf, first + offset, static_cast<std::size_t>(first_length));
        result |= 2;
    }
    if (second != nullptr)
    {
        std::memcpy(buf + first_length, second, static_cast<std::size_t>(total_length - first_length));
        result |= 1;
    }
    return result;
}

// Gives up kept buffers below end, also those the hasher has not reached, whose blocks then have
// to be read from disk. No thread may be hashing the piece at the time.
void disk_cache::release_kept_buffers(cache_piece& p, int end)
{
    buffer_free_list freed(m_allocator);
    for (int i = 0; i < end; ++i)
    {
        auto& b = p.blocks[static_cast<std::size_t>(i)];
        if (b.kept == nullptr) continue;
        freed.push(b.kept);
        b.kept = nullptr;
        --m_cached_buffers;
        if (p.needs_v1() && i >= p.hash_cursor) --m_unhashed;
    }
}

void disk_cache::release_hashed_buffers(cache_piece& p)
{
    buffer_free_list freed(m_allocator);
    for (int i = 0; i < p.num_blocks(); ++i)
    {
        auto& b = p.blocks[static_cast<std::size_t>(i)];
        if (b.kept == nullptr || (p.needs_v1() && i >= p.hash_cursor)) continue;
        freed.push(b.kept);
        b.kept = nullptr;
        --m_cached_buffers;
    }
}

// Blocks below the cursor that still have data turn unhashed again, and have to be counted before
// the cursor goes back to 0. The block being inserted is not stored yet, so insert_block counts it
// itself.
void disk_cache::restart_hash(cache_piece& p)
{
    for (int i = 0; i < p.hash_cursor; ++i)
        if (block_data(p.blocks[static_cast<std::size_t>(i)]) != nullptr) ++m_unhashed;
    set_cursors(p, 0, p.flush_cursor);
    p.ph.emplace();
    p.digest.reset();
    p.hashed = false;
}

void disk_cache::end_hashing(cache_piece& p)
{
    p.hashing = false;
    if (p.hash_waiter)
    {
        p.hash_waiter = false;
        m_piece_cond.notify_all();
    }
}

// Forgets all data of a piece and puts its write jobs and its parked hash job in dropped for the
// caller to complete. Nobody may be flushing or hashing the piece, as its buffers go away here.
void disk_cache::drop_piece_data(cache_piece& p, tailqueue<disk_job>& dropped)
{
    if (p.waiting_hash != nullptr) dropped.push_back(std::exchange(p.waiting_hash, nullptr));
    auto const before = m_block_hashes.size();
    std::erase_if(m_block_hashes,
                  [&](block_hash_request const& r) { return r.storage == p.storage && r.piece == p.piece; });
    // Only requests still queued are taken off. One that a thread is hashing right now has left
    // the queue and stays counted until that thread comes back.
    p.pending_block_hashes -= static_cast<int>(before - m_block_hashes.size());
    buffer_free_list freed(m_allocator);
    for (int i = 0; i < p.num_blocks(); ++i)
    {
        auto& b = p.blocks[static_cast<std::size_t>(i)];
        bool const has_data = b.dirty() || b.kept != nullptr;
        if (b.dirty())
        {
            if (write_of(b.job).buf) --m_cached_buffers;
            dropped.push_back(std::exchange(b.job, nullptr));
        }
        if (b.kept != nullptr)
        {
            freed.push(b.kept);
            b.kept = nullptr;
            --m_cached_buffers;
        }
        // Has to come before the cursors are reset, as it depends on the old hash cursor.
        if (has_data && p.needs_v1() && i >= p.hash_cursor) --m_unhashed;
        b.flushed = false;
    }
    if (p.flush_requested()) p.flush_requested_hook.unlink();
    p.hashed = false;
    if (p.hash_requested()) p.hash_requested_hook.unlink();
    set_cursors(p, 0, 0);
    p.dirty = 0;
    p.digest.reset();
    if (p.needs_v1()) p.ph.emplace();
}

// Carries out a parked clear once no thread is flushing or hashing the piece. While a block hash
// is still being computed, the data is dropped but the clear job stays parked. The mutex is
// released around completion, so p may be gone on return and a caller has to look it up again.
void disk_cache::maybe_release_clear(cache_piece& p, clear_completion const& completion,
                                     std::unique_lock<std::mutex>& lock)
{
    if (p.waiting_clear == nullptr || p.flushing || p.hashing) return;
    tailqueue<disk_job> dropped;
    drop_piece_data(p, dropped);
    disk_job* clear_job = nullptr;
    if (p.pending_block_hashes == 0) clear_job = std::exchange(p.waiting_clear, nullptr);
    if (dropped.empty() && clear_job == nullptr) return;
    lock.unlock();
    completion(dropped, clear_job);
    lock.lock();
}

// Writes the dirty blocks of [first, end) with the mutex released, then settles what becomes of
// each buffer. The flushing flag keeps other threads from clearing or flushing the piece
// meanwhile. A block whose bit in done is not set by flush stays dirty.
void disk_cache::flush_span(std::unique_lock<std::mutex>& lock, cache_piece& p, int first, int end,
                            flush_function const& flush, clear_completion const& completion)
{
    int dirty = 0;
    for (int i = first; i < end; ++i) dirty += p.blocks[static_cast<std::size_t>(i)].dirty() ? 1 : 0;
    if (dirty == 0) return;
    boost::container::small_vector<disk_job*, stack_blocks> jobs;
    // Clean blocks go in as null, so that entry i in jobs and bit i in done both mean block first
    // + i.
    for (int i = first; i < end; ++i) jobs.push_back(p.blocks[static_cast<std::size_t>(i)].job);

    bitfield done(end - first, false);
    p.flushing = true;
    lock.unlock();
    auto const finish_flushing = [&] {
        p.flushing = false;
        if (p.flush_waiter)
        {
            p.flush_waiter = false;
            m_piece_cond.notify_all();
        }
    };
    try
    {
        flush(done, jobs);
    }
    catch (...)
    {
        lock.lock();
        finish_flushing();
        throw;
    }
    lock.lock();
    finish_flushing();

    buffer_free_list freed(m_allocator);
    int flushed = 0;
    for (int i = first; i < end; ++i)
    {
        if (!done.get_bit(i - first)) continue;
        auto& b = p.blocks[static_cast<std::size_t>(i)];
        if (!b.dirty()) continue;
        // The job is still read below, so flush must not have freed it.
        auto* const j = std::exchange(b.job, nullptr);
        auto& w = write_of(j);
        bool const failed = bool(j->error);
        b.flushed = true;
        ++flushed;
        // A hashing thread may be reading the data right now; otherwise keep it only for a hasher
        // that has not reached the block yet. A failed write's data is not kept: the block leaves
        // the cache like a written one.
        bool const in_use = p.hashing && i >= p.hashing_from;
        if (w.buf && (in_use || (p.needs_v1() && i >= p.hash_cursor && !failed)))
        {
            b.kept = w.buf.release();
            continue;
        }
        if (w.buf)
        {
            char* buf = w.buf.release();
            freed.push(buf);
            --m_cached_buffers;
        }
        if (p.needs_v1() && i >= p.hash_cursor) --m_unhashed;
    }
    // The flush cursor is the length of the unbroken run of flushed blocks from the start: with
    // blocks 0, 1 and 3 flushed it is 2.
    int cursor = 0;
    while (cursor < p.num_blocks() && p.blocks[static_cast<std::size_t>(cursor)].flushed) ++cursor;
    set_cursors(p, p.hash_cursor, cursor);
    if (p.hash_cursor == p.num_blocks() || p.hashed) request_flush(p);
    p.dirty -= flushed;
    maybe_release_clear(p, completion, lock);
}

// p is destroyed by this call. Write jobs are not handed on, so a caller has to be sure that no
// block is dirty.
void disk_cache::erase(cache_piece& p)
{
    std::erase_if(m_block_hashes,
                  [&](block_hash_request const& r) { return r.storage == p.storage && r.piece == p.piece; });
    release_kept_buffers(p, p.num_blocks());
    m_pieces.erase({p.storage, p.piece});
}

// Brings the level down in phases, testing it before each piece from phase 2 on. Pieces are
// remembered by key, not by pointer, since any of them may be erased while flush_span has released
// the mutex; each is looked up and tested again before use.
void disk_cache::flush_down_to(int target, flush_function const& flush, clear_completion const& completion,
                               bool only_requested)
{
    std::unique_lock lock(m_mutex);
    // Declared after the lock and so destroyed before it: the level check runs with the mutex held
    // on each way out, an exception included.
    struct check_on_exit
    {
        disk_cache& cache;
        ~check_on_exit() { cache.m_watermark.check_level(cache.level()); }
    } const check{*this};

    // Each phase walks its order as it was when the phase began: the mutex is released while a
    // piece is written, and the orders change meanwhile.
    boost::container::small_vector<key, 64> walk;
    auto const take = [&](auto const& order) {
        walk.clear();
        for (auto const& p : order)
            if (!p.flushing) walk.emplace_back(p.storage, p.piece);
    };

    // Phase 1: requested pieces, in the order they were requested, whatever the level.
    take(m_flush_requested);
    for (auto const& k : walk)
    {
        auto* p = find(k.first, k.second);
        if (p == nullptr || p->flushing || !p->flush_requested()) continue;
        flush_span(lock, *p, 0, p->num_blocks(), flush, completion);
        p = find(k.first, k.second);
        if (p != nullptr && p->flush_cursor == p->num_blocks() && p->hashed && !p->flushing && !p->hashing
            && p->waiting_hash == nullptr && p->waiting_clear == nullptr)
            erase(*p);
    }
    if (only_requested) return;

    // Phase 2: blocks already hashed, furthest ahead first.
    take(m_ahead);
    for (auto const& k : walk)
    {
        if (level() <= target) return;
        auto* p = find(k.first, k.second);
        if (p == nullptr || p->flushing || p->ahead() <= 0) continue;
        // With the flush cursor at 2 and the hash cursor at 5, blocks 2 to 4 are written. The v1
        // hash is past them, so none has to be read back for it.
        flush_span(lock, *p, p->flush_cursor, p->hash_cursor, flush, completion);
    }

    // Phase 3: buffers kept for the hasher, which then reads those blocks from disk.
    for (auto& [k, p] : m_pieces)
    {
        if (level() <= target) return;
        // A hashing thread may be reading these buffers without the mutex. This loop does not
        // release the mutex, so it can walk the map itself.
        if (p->hashing || p->flushing) continue;
        release_kept_buffers(*p, p->num_blocks());
    }

    // Phase 4: whatever is dirty.
    walk.clear();
    for (auto const& [k, p] : m_pieces)
        if (p->dirty > 0 && !p->flushing) walk.push_back(k);
    for (auto const& k : walk)
    {
        if (level() <= target) return;
        auto* p = find(k.first, k.second);
        if (p == nullptr || p->flushing || p->dirty == 0) continue;
        flush_span(lock, *p, 0, p->num_blocks(), flush, completion);
    }
}

// One condition serves all pieces and both kinds of waiting, so waking proves nothing: a caller
// has to look its piece up again, as p may be destroyed by then. The step hook runs with the mutex
// held here and must not call into the cache.
void disk_cache::wait_for_piece(std::unique_lock<std::mutex>& lock, cache_piece const& p)
{
    if (m_step_hook) m_step_hook(cache_step::waiting, p.storage, p.piece);
    m_piece_cond.wait(lock);
}

void disk_cache::flush_waiting(std::unique_lock<std::mutex>& lock, storage_index_t storage, piece_index_t piece,
                               flush_function const& flush, clear_completion const& completion, bool skip_when_awaited)
{
    auto* p = find(storage, piece);
    // Another thread already waits to flush this piece.
    if (p == nullptr || (skip_when_awaited && p->flush_waiter)) return;
    // Another thread may start a new flush before this one gets the mutex back, hence the loop.
    // The flag is set again each round, as the end of a flush clears it.
    while (p != nullptr && p->flushing)
    {
        p->flush_waiter = true;
        wait_for_piece(lock, *p);
        p = find(storage, piece);
    }
    if (p != nullptr && p->dirty > 0) flush_span(lock, *p, 0, p->num_blocks(), flush, completion);
}

void disk_cache::flush_storage_pieces(storage_index_t storage, flush_function const& flush,
                                      clear_completion const& completion)
{
    std::unique_lock lock(m_mutex);
    std::vector<piece_index_t> pieces;
    // Keys sort by storage first, so the storage's pieces are one run in the map. They are
    // collected up front because flush_waiting releases the mutex, and an iterator might not
    // survive that.
    for (auto it = m_pieces.lower_bound({storage, piece_index_t(0)});
         it != m_pieces.end() && it->first.first == storage; ++it)
        pieces.push_back(it->first.second);
    for (auto const piece : pieces) flush_waiting(lock, storage, piece, flush, completion, true);
}

// 1 means that clear_job is still the caller's to complete; 0 means that it is parked and comes
// back later, through a completion callback or from remove_storage. Either way the caller has to
// complete the jobs in dropped.
int disk_cache::clear_piece(storage_index_t storage, piece_index_t piece, disk_job* clear_job,
                            tailqueue<disk_job>& dropped)
{
    std::lock_guard lock(m_mutex);
    auto* p = find(storage, piece);
    if (p == nullptr) return 1;
    if (p->flushing || p->hashing)
    {
        p->waiting_clear = clear_job;
        return 0;
    }
    drop_piece_data(*p, dropped);
    // Queued requests are gone by now, so what is left is being hashed by a thread right now.
    if (p->pending_block_hashes > 0)
    {
        p->waiting_clear = clear_job;
        return 0;
    }
    return 1;
}

void disk_cache::remove_storage(storage_index_t storage, tailqueue<disk_job>& dropped)
{
    std::unique_lock lock(m_mutex);
    auto it = m_pieces.lower_bound({storage, piece_index_t(0)});
    while (it != m_pieces.end() && it->first.first == storage)
    {
        auto& p = *it->second;
        // A general thread may still be writing the piece on its own (a storage is usually
        // stopped first, which writes everything): wait for it rather than pull the blocks away.
        if (p.flushing || p.hashing)
        {
            // Copied, because the wait releases the mutex and the iterator may not survive it.
            // lower_bound then finds the same piece, or the next one if it was erased.
            auto const key = it->first;
            (p.flushing ? p.flush_waiter : p.hash_waiter) = true;
            wait_for_piece(lock, p);
            it = m_pieces.lower_bound(key);
            continue;
        }
        drop_piece_data(p, dropped);
        if (p.waiting_clear != nullptr) dropped.push_back(std::exchange(p.waiting_clear, nullptr));
        it = m_pieces.erase(it);
    }
}

// Feeds the running v1 hash of the pieces that asked and answers their parked hash jobs: those in
// completed carry their digest, those in retry have to run again. True means that a piece was
// hashed to its end and can now be flushed.
bool disk_cache::hash_requested_pieces(clear_completion const& completion, tailqueue<disk_job>& completed,
                                       tailqueue<disk_job>& retry)
{
    std::unique_lock lock(m_mutex);
    bool hashed_to_end = false;
    // In the order the pieces asked; whoever hashes a piece already takes its new blocks too.
    while (!m_hash_requested.empty())
    {
        auto* p = &m_hash_requested.front();
        m_hash_requested.pop_front();
        if (p->hashing || p->hashed) continue;
        // Feed the blocks that are there from the cursor on; blocks that arrive meanwhile are
        // picked up by the next round.
        for (;;)
        {
            int end = p->hash_cursor;
            boost::container::small_vector<std::pair<char const*, int>, 64> blocks;
            while (end < p->num_blocks())
            {
                char const* data = block_data(p->blocks[static_cast<std::size_t>(end)]);
                if (data == nullptr || p->hashed) break;
                blocks.emplace_back(data, p->block_size(end));
                ++end;
            }
            if (blocks.empty()) break;
            // Until end_hashing the piece can't be erased or cleared, and flush_span frees no
            // buffer from hashing_from on. That lets the data be read without the mutex: with
            // hashing_from at 3, a flush may free block 2 but not block 4.
            p->hashing = true;
            p->hashing_from = p->hash_cursor;
            lock.unlock();
            if (m_step_hook) m_step_hook(cache_step::hashing, p->storage, p->piece);
            for (auto const& [data, size] : blocks) p->ph->update(data, size);
            m_stats.inc_stats_counter(counters::num_blocks_hashed, static_cast<std::int64_t>(blocks.size()));
            lock.lock();
            int const first = p->hash_cursor;
            set_cursors(*p, end, p->flush_cursor);
            m_unhashed -= end - first;
            end_hashing(*p);
            // Buffers kept only for the hasher go back now, which may let held-back writers go on.
            release_hashed_buffers(*p);
            m_watermark.check_level(level());
        }
        if (p->hash_cursor == p->num_blocks())
        {
            hashed_to_end = true;
            request_flush(*p);
        }
        // A run that ended at a missing block sends the job to retry. If block hashes are still
        // pending it stays parked, and hash_queued_blocks hands it back after the last one.
        if (p->waiting_hash != nullptr)
        {
            if (p->hash_cursor == p->num_blocks() && p->pending_block_hashes == 0)
            {
                auto* j = std::exchange(p->waiting_hash, nullptr);
                if (!p->digest) p->digest = p->ph->final();
                auto& h = std::get<job::hash>(j->action);
                h.piece_hash = *p->digest;
                // A job that also wants block hashes runs again to collect them.
                if (h.block_hashes.empty())
                {
                    p->hashed = true;
                    completed.push_back(j);
                }
                else
                    retry.push_back(j);
            }
            else if (p->pending_block_hashes == 0)
                retry.push_back(std::exchange(p->waiting_hash, nullptr));
        }
        // A clear parked behind this hashing alone is carried out now.
        maybe_release_clear(*p, completion, lock);
    }
    return hashed_to_end;
}

// Works off the v2 block hashes one request at a time, hashing without the mutex. The buffer then
// returns to its write job, passes to the block for a hashing thread, or is freed with the
// request.
void disk_cache::hash_queued_blocks(clear_completion const& completion, tailqueue<disk_job>& retry)
{
    std::unique_lock lock(m_mutex);
    for (;;)
    {
        // Every booked request has left the level: writers held back may go on.
        m_watermark.check_level(level());
        if (m_block_hashes.empty()) return;
        auto r = std::move(m_block_hashes.front());
        m_block_hashes.pop_front();
        // The request's buffer counted in the level through the queue; while it is hashed here
        // nobody else can reach it.
        lock.unlock();
        if (m_step_hook) m_step_hook(cache_step::block_hashing, r.storage, r.piece);
        hasher256 h(r.buf.data(), r.length);
        m_stats.inc_stats_counter(counters::num_blocks_hashed, 1);
        auto const& fs = r.store->files();
        r.store->block_hashes().insert(r.piece, r.block, fs.blocks_in_piece_v2(r.piece), h.final());
        // Maybe the last hold, once the storage was removed meanwhile: the storage closes its files
        // as it goes, which is no work for under the lock.
        r.store.reset();
        lock.lock();
        auto* p = find(r.storage, r.piece);
        if (p == nullptr) continue;
        auto& b = p->blocks[static_cast<std::size_t>(r.block)];
        // The piece may have been cleared and filled again meanwhile. The address settles it: this
        // buffer is still held here, so no other block can have the same one.
        if (b.dirty() && write_of(b.job).data == r.buf.data())
        {
            // Still to be written: the job owns its buffer again.
            write_of(b.job).buf = std::move(r.buf);
            ++m_cached_buffers;
        }
        else if (!b.dirty() && b.flushed && b.kept == nullptr && p->hashing && r.block >= p->hashing_from)
        {
            // Written meanwhile, but a hashing thread may be reading this data.
            b.kept = r.buf.release();
            ++m_cached_buffers;
            // flush_span took the block off the count when it found the job without a buffer; its
            // data is back now.
            if (p->needs_v1() && r.block >= p->hash_cursor) ++m_unhashed;
        }
        // The last pending block hash lets go of what waited for it: a parked hash job is run
        // again, and a parked clear is carried out.
        if (--p->pending_block_hashes == 0)
        {
            if (p->waiting_hash != nullptr && !p->hashing) retry.push_back(std::exchange(p->waiting_hash, nullptr));
            maybe_release_clear(*p, completion, lock);
        }
    }
}

// finished fills in the hash at once. parked means that the cache holds the job until the hashing
// or the pending block hashes are done. not_cached leaves it with the caller, also when another
// job already has the parking place.
disk_cache::hash_answer disk_cache::try_hash_piece(storage_index_t storage, piece_index_t piece, disk_job* hash_job)
{
    std::lock_guard lock(m_mutex);
    auto* p = find(storage, piece);
    if (p == nullptr || !p->needs_v1()) return hash_answer::not_cached;
    if (p->hash_cursor == p->num_blocks() && p->pending_block_hashes == 0 && !p->hashing)
    {
        if (!p->digest) p->digest = p->ph->final();
        std::get<job::hash>(hash_job->action).piece_hash = *p->digest;
        p->hashed = true;
        request_flush(*p);
        return hash_answer::finished;
    }
    if ((p->hashing || p->hash_requested() || p->pending_block_hashes > 0) && p->waiting_hash == nullptr)
    {
        p->waiting_hash = hash_job;
        return hash_answer::parked;
    }
    return hash_answer::not_cached;
}

disk_cache::assisted_answer disk_cache::hash_piece_assisted(storage_index_t storage, piece_index_t piece,
                                                            disk_job* hash_job, assisted_hash_routine const& routine,
                                                            clear_completion const& completion,
                                                            tailqueue<disk_job>& retry)
{
    std::unique_lock lock(m_mutex);
    auto* p = find(storage, piece);
    while (p != nullptr && p->hashing)
    {
        if (p->waiting_hash == nullptr)
        {
            p->waiting_hash = hash_job;
            return assisted_answer::parked;
        }
        // The one parking place is taken: wait for the hashing to end instead.
        p->hash_waiter = true;
        wait_for_piece(lock, *p);
        p = find(storage, piece);
    }
    if (p == nullptr) return assisted_answer::not_cached;

    p->hashing = true;
    // The routine may read any block, also below the cursor for block hashes.
    p->hashing_from = 0;
    boost::container::small_vector<char const*, stack_blocks> data;
    // A null entry marks a block that is not in memory, which routine has to get elsewhere.
    for (auto const& b : p->blocks) data.push_back(block_data(b));
    std::optional<hasher> own;
    hasher& running = p->needs_v1() ? *p->ph : own.emplace();
    int const cursor = p->needs_v1() ? p->hash_cursor : 0;
    lock.unlock();
    int end = cursor;
    try
    {
        if (m_step_hook) m_step_hook(cache_step::hashing, storage, piece);
        end = routine(running, cursor, data);
    }
    catch (...)
    {
        lock.lock();
        end_hashing(*p);
        throw;
    }
    lock.lock();

    bool const complete = end == p->num_blocks();
    auto& h = std::get<job::hash>(hash_job->action);
    if (p->needs_v1())
    {
        // Only blocks with data in memory were counted as unhashed: when the cursor goes from 2 to
        // 5 and block 3 is absent, two come off. This needs the old cursor, so it precedes
        // set_cursors.
        for (int i = p->hash_cursor; i < end; ++i)
            if (block_data(p->blocks[static_cast<std::size_t>(i)]) != nullptr) --m_unhashed;
        set_cursors(*p, end, p->flush_cursor);
        if (complete && !p->digest) p->digest = p->ph->final();
    }
    if (complete && (hash_job->flags & disk_job_flags::v1_hash)) h.piece_hash = p->digest ? *p->digest : own->final();
    end_hashing(*p);
    p->hashed = true;
    request_flush(*p);
    release_hashed_buffers(*p);
    if (p->waiting_hash != nullptr) retry.push_back(std::exchange(p->waiting_hash, nullptr));
    maybe_release_clear(*p, completion, lock);
    // Written and hashed: nothing keeps the piece in memory any more.
    p = find(storage, piece);
    if (p != nullptr && p->flush_cursor == p->num_blocks() && !p->flushing && !p->hashing && p->waiting_hash == nullptr
        && p->waiting_clear == nullptr)
        erase(*p);
    m_watermark.check_level(level());
    return assisted_answer::hashed;
}

// Marks the piece as hashed and queues it, so that phase 1 of flush_down_to can write what is left
// and then erase it.
void disk_cache::block_hashes_taken(storage_index_t storage, piece_index_t piece)
{
    std::lock_guard lock(m_mutex);
    auto* p = find(storage, piece);
    if (p == nullptr) return;
    p->hashed = true;
    request_flush(*p);
}

sha256_hash disk_cache::hash_block_cached(storage_index_t storage, piece_index_t piece, int block,
                                          block_hash_fallback const& fallback)
{
    std::unique_lock lock(m_mutex);
    for (;;)
    {
        auto* p = find(storage, piece);
        if (p == nullptr || block >= p->num_blocks()) break;
        if (p->hashing)
        {
            // Hashing is short and the data it holds may change hands: look again soon.
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
            continue;
        }
        char const* data = block_data(p->blocks[static_cast<std::size_t>(block)]);
        int const length = std::min(default_block_size, p->v2_piece_size - block * default_block_size);
        if (data == nullptr || length <= 0) break;
        m_stats.inc_stats_counter(counters::num_blocks_hashed, 1);
        return hasher256(data, length).final();
    }
    // The fallback runs without the mutex, so other threads can use the cache meanwhile.
    lock.unlock();
    return fallback();
}

// False leaves the job with the caller. Testing and parking under one lock keeps the last block
// hash from finishing in between, which would leave the job parked with nobody to hand it back.
bool disk_cache::park_until_block_hashes(storage_index_t storage, piece_index_t piece, disk_job* hash_job)
{
    std::lock_guard lock(m_mutex);
    auto* p = find(storage, piece);
    if (p == nullptr || p->hashing || p->waiting_hash != nullptr || p->pending_block_hashes == 0) return false;
    p->waiting_hash = hash_job;
    return true;
}

// Withdraws the storage's waiting hash requests, then waits for the hashing already running.
// Blocks inserted meanwhile can ask again, so a caller that needs quiet has to stop inserting
// first.
void disk_cache::wait_for_storage_hashers(storage_index_t storage)
{
    std::unique_lock lock(m_mutex);
    std::vector<piece_index_t> hashing;
    for (auto it = m_pieces.lower_bound({storage, piece_index_t(0)});
         it != m_pieces.end() && it->first.first == storage; ++it)
    {
        if (it->second->hash_requested()) it->second->hash_requested_hook.unlink();
        if (it->second->hashing) hashing.push_back(it->first.second);
    }
    for (auto const piece : hashing)
    {
        for (auto* p = find(storage, piece); p != nullptr && p->hashing; p = find(storage, piece))
        {
            p->hash_waiter = true;
            wait_for_piece(lock, *p);
        }
    }
}

} // namespace quillon::aux
