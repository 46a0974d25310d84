// The default disk back end.
#include "quillon/aux/pread_disk_io.hpp"

#include "quillon/add_torrent_params.hpp"
#include "quillon/aux/impl/threaded_disk_io.hpp"
#include "quillon/error_code.hpp"
#include "quillon/file_storage.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/container/small_vector.hpp>

#include <chrono>
#include <cstring>
#include <new>
#include <string_view>
#include <system_error>

namespace quillon::aux {

// The base class template is instantiated here once for this trio of types. This needs the member
// definitions to be visible at this point, so the impl header has to stay among the includes
// above.
template class threaded_disk_io<pread_disk_io, pread_storage, file_pool>;

namespace {

using threaded_disk_io_detail::count_block_read;
using threaded_disk_io_detail::no_buffer_error;
// Status bit that do_job returns when the job now belongs to someone else, such as the cache that
// parked it. execute_job tests it with a mask and then leaves the job alone, so no ordinary status
// coming out of do_job may contain this bit.
constexpr std::uint8_t handed_on = 0x10;
// Runs of up to this many blocks are written with their buffer list on the stack.
constexpr std::size_t stack_run = 256;

} // namespace

pread_disk_io::pread_disk_io(boost::asio::io_context& ios, settings_interface const& settings, counters& cnt)
    : threaded_disk_io(ios, settings, cnt), m_cache(ios, m_buffer_pool, cnt)
{
    settings_updated();
}

pread_disk_io::~pread_disk_io()
{
    // Whoever forgot to abort still gets every block written and every file closed.
    abort(true);
    // If abort was already called, the call above returns at once without waiting. The join here
    // is what keeps the members alive until the last thread has stopped using them.
    join_threads();
}

void pread_disk_io::settings_updated()
{
    // The setting is in bytes and the cache counts blocks. The division rounds down, so a setting
    // worth ten and a half blocks gives a limit of 10, and one smaller than a block gives 0.
    m_cache.set_max_blocks(m_settings.get_int(settings_pack::max_queued_disk_bytes) / default_block_size);
    apply_pool_settings();
}

storage_holder pread_disk_io::new_torrent(storage_params const& params, std::shared_ptr<void> const& torrent)
{
    std::lock_guard lock(m_job_mutex);
    // Reserved first, so that a flush never allocates.
    m_deferred_flushes.reserve(m_storages.size() + 1);
    // defer_flush indexes this by storage and uses it to queue a storage at most once, which is
    // why one slot per storage is enough for both vectors.
    m_queued_for_flush.reserve(m_storages.size() + 1);
    storage_index_t const index = add_storage(params, torrent);
    // A reused index finds its slot already there. The flag vector grows only when the storage
    // list itself has grown past it.
    if (m_queued_for_flush.size() < m_storages.size()) m_queued_for_flush.push_back(false);
    return {index, *this};
}

void pread_disk_io::remove_torrent(storage_index_t storage)
{
    // The index goes to the next storage added.
    m_hashed_pieces.drop_storage(storage);
    job_list dropped;
    // Blocks of the storage that are still cached are discarded, and their jobs complete as
    // aborted. This comes before the erase below: once the index is free, a new torrent could
    // otherwise be answered with the old one's data.
    m_cache.remove_storage(storage, dropped);
    if (!dropped.empty()) complete_dropped(std::move(dropped));
    std::lock_guard lock(m_job_mutex);
    m_storages.erase(storage);
}

void pread_disk_io::complete_aborted(disk_job* j) { m_completed.complete_aborted(m_ios, j); }

// Fails a list of jobs whose blocks or pieces were discarded. They still go through
// add_completed_jobs rather than straight to the completion queue, because a fence may be counting
// them and would otherwise wait for them forever.
void pread_disk_io::complete_dropped(job_list jobs)
{
    for (auto* j = jobs.first(); j != nullptr; j = static_cast<disk_job*>(j->next))
    {
        j->flags |= disk_job_flags::aborted;
        j->ret = static_cast<std::uint8_t>(disk_status::fatal_disk_error);
        j->error = aborted_error();
    }
    add_completed_jobs(std::move(jobs));
}

// --- Entering jobs ---------------------------------------------------------------------------

void pread_disk_io::add_job(disk_job* j)
{
    if (m_abort)
    {
        complete_aborted(j);
        return;
    }
    // A blocked job is kept by the fence and comes back through sort_released in
    // add_completed_jobs. The test comes before the cache lookup, so a read cannot overtake a
    // fence job just because its block is in memory.
    if (j->storage && storage_of(j).fence().is_blocked(j, m_stats)) return;
    if (j->kind() == job_kind::read && read_from_cache(j))
    {
        job_list done;
        done.push_back(j);
        add_completed_jobs(std::move(done));
        return;
    }
    bool run_here = false;
    {
        std::lock_guard lock(m_job_mutex);
        auto& pool = pool_for(j);
        pool.queue().push_back(j);
        run_here = pool.max_threads() == 0;
    }
    // With no threads in the pool the caller does the work. It has to happen after the lock is
    // released, since immediate_execute takes the same mutex.
    if (run_here) immediate_execute();
}

void pread_disk_io::add_fence_job(disk_job* j)
{
    if (m_abort)
    {
        complete_aborted(j);
        return;
    }
    m_stats.inc_stats_counter(fence_counter(j->kind()), 1);
    // The result is the number of jobs the fence still has to wait for. With 0 the job can be
    // queued now. Otherwise the fence holds it, and some of the jobs it waits for may be writes
    // sitting in the cache that finish only when flushed; the deferred flush below gets them
    // moving.
    int const blocked = storage_of(j).fence().raise_fence(j, m_stats);
    bool run_here = false;
    {
        std::lock_guard lock(m_job_mutex);
        if (blocked == 0)
            m_general.queue().push_back(j);
        else
            defer_flush(storage_of(j));
        m_general.interrupt();
        run_here = m_general.max_threads() == 0;
    }
    if (run_here) immediate_execute();
}

void pread_disk_io::immediate_execute()
{
    std::unique_lock lock(m_job_mutex);
    while (auto* j = m_general.queue().pop_front())
    {
        // Jobs run unlocked because they complete through add_completed_jobs, which takes this
        // mutex itself. The queue may have grown in the meantime, so the loop looks at it afresh
        // after each job.
        lock.unlock();
        execute_job(j);
        lock.lock();
    }
    run_deferred_flushes(lock);
    // Taking the target also clears it, so one request leads to one flush. Without a target, the
    // call below writes just the pieces whose flush was requested.
    auto const target = std::exchange(m_flush_target, std::nullopt);
    try_flush_cache(target ? target : 0, !target, lock);
}

// --- Running jobs ----------------------------------------------------------------------------

void pread_disk_io::execute_job(disk_job* j)
{
    // The flag is set on queued hash jobs by abort, so a job can be cancelled between being queued
    // and being run. It then completes with an error and do_job is skipped.
    if (has_flag(j, disk_job_flags::aborted))
    {
        j->ret = static_cast<std::uint8_t>(disk_status::fatal_disk_error);
        j->error = aborted_error();
        job_list done;
        done.push_back(j);
        add_completed_jobs(std::move(done));
        return;
    }
    // A job handed on may complete, and be freed, before do_job returns: its storage is held until
    // then.
    auto const keep = j->storage;
    m_stats.inc_stats_counter(counters::num_running_disk_jobs, 1);
    std::uint8_t const status = run_job_action(j, [this, j] { return do_job(j); });
    m_stats.inc_stats_counter(counters::num_running_disk_jobs, -1);
    // From here on the job may be gone, so neither its result nor its error may be written.
    // Whoever completes it sets those: for a parked clear_piece job, clear_completer does.
    if (status & handed_on) return;
    j->ret = status;
    job_list done;
    done.push_back(j);
    add_completed_jobs(std::move(done));
}

std::uint8_t pread_disk_io::do_job(disk_job* j)
{
    switch (j->kind())
    {
    case job_kind::read: return do_read(j);
    case job_kind::partial_read: return do_partial_read(j);
    case job_kind::write: return 0;
    case job_kind::hash: return do_hash(j);
    case job_kind::hash2: return do_hash2(j);
    case job_kind::check_fastresume: return do_check_fastresume(j);
    case job_kind::clear_piece: return do_clear_piece(j);
    // The cache's blocks of the storage reach its files before they move, close or go.
    // Pieces kept from hashing go too: the fence has let every earlier job finish, so none is
    // kept again before the files change.
    case job_kind::move_storage:
    case job_kind::release_files:
    case job_kind::delete_files:
        flush_storage(storage_of(j));
        m_hashed_pieces.drop_storage(storage_of(j).storage_index());
        return do_file_job(j);
    case job_kind::stop_torrent:
        flush_storage(storage_of(j));
        m_cache.wait_for_storage_hashers(storage_of(j).storage_index());
        m_hashed_pieces.drop_storage(storage_of(j).storage_index());
        return do_file_job(j);
    // Unlike the cases above, these two do not flush the cache. They discard just the pieces kept
    // from hashing before the file job runs.
    case job_kind::rename_file:
    case job_kind::file_priority: m_hashed_pieces.drop_storage(storage_of(j).storage_index()); return do_file_job(j);
    }
    return 0;
}

// Returns true when the job is answered, with data or with an error, and false when the disk is
// needed. On false the job may have been changed into a partial read that already holds half of
// its data, so callers must choose the pool or queue after this call, not before.
bool pread_disk_io::read_from_cache(disk_job* j)
{
    auto& r = std::get<job::read>(j->action);
    auto const storage = storage_of(j).storage_index();
    int const block = r.offset / default_block_size;
    int const d = r.offset % default_block_size;
    int const length = r.buffer_size;
    // Written blocks come first: a piece read to be hashed may have been written since.
    auto const from_memory = [&](bool found) {
        if (!found) found = m_hashed_pieces.read(storage, r.piece, r.offset, length, m_buffer_pool, r.buf);
        // The data was in memory but no buffer could be had for the copy. The job counts as
        // answered, with an error, instead of going on to a disk read.
        if (found && !r.buf)
        {
            j->error = no_buffer_error();
            j->ret = 1;
        }
        return found;
    };
    // A request may straddle two blocks. Reading 300 bytes from 100 bytes before the end of block
    // 2 gives block 2 and d = block size - 100; d + length passes the block size, so first becomes
    // 100 and the other 200 bytes come from block 3.
    if (d + length <= default_block_size)
        return from_memory(m_cache.read_block(storage, r.piece, block, r.buf, d, length));
    int const first = default_block_size - d;
    disk_buffer_holder buf;
    // A negative result means no buffer was available, 0 that neither block is cached, and 3 that
    // both halves were copied. What remains is one half found, and the value tells missing_half
    // which one.
    int const got = m_cache.read_two_blocks(storage, r.piece, block, buf, d, first, length);
    if (got == 0) return from_memory(false);
    if (got < 0)
    {
        j->error = no_buffer_error();
        j->ret = 1;
        return true;
    }
    if (got == 3)
    {
        r.buf = std::move(buf);
        return true;
    }
    // One half came from memory: the other is read from disk into the same buffer.
    peer_request const request{r.piece, r.offset, length};
    // r refers into the action that is replaced here. Its numbers were copied into request and its
    // handler is moved out before the assignment; r must not be used afterwards.
    j->action = missing_half(request, got, std::move(buf), std::move(r.handler));
    return false;
}

namespace {

// Fills the zero entries of the span from the stored block hashes; true when the first `wanted`
// entries are all set afterwards.
bool take_stored_block_hashes(pread_storage& s, piece_index_t piece, std::span<sha256_hash> span, int wanted)
{
    auto const stored = s.block_hashes().take_piece(piece);
    // The copy stops at the shortest of the three lengths, while the check below covers what was
    // asked for. With 4 wanted, a span of 4 and 3 stored hashes, entries 0 to 2 are filled and
    // entry 3, still zero, makes the result false. The entries found stay in the span, so later
    // hashing has to fill just the zero ones.
    auto const n = std::min({static_cast<std::size_t>(wanted), span.size(), stored.size()});
    for (std::size_t i = 0; i < n; ++i)
        if (span[i].is_all_zeros()) span[i] = stored[i];
    auto const check = std::min(static_cast<std::size_t>(wanted), span.size());
    for (std::size_t i = 0; i < check; ++i)
        if (span[i].is_all_zeros()) return false;
    return true;
}

} // namespace

// What a hash job asks of its piece.
struct hash_layout
{
    bool v1 = false;
    bool v2 = false;
    // Bytes covered by the SHA-1 and by the block hashes; blocks of each layout; blocks in all.
    int l1 = 0;
    int l2 = 0;
    int b1 = 0;
    int b2 = 0;
    int blocks = 0;
};

namespace {

hash_layout hash_layout_of(disk_job const* j, file_storage const& fs)
{
    auto const& h = std::get<job::hash>(j->action);
    hash_layout l;
    l.v1 = has_flag(j, disk_job_flags::v1_hash);
    // There is no flag for the v2 part: a caller asks for block hashes by passing a span that is
    // not empty.
    l.v2 = !h.block_hashes.empty();
    l.l1 = l.v1 ? fs.piece_size(h.piece) : 0;
    l.l2 = l.v2 ? fs.piece_size_v2(h.piece) : 0;
    // Capped by the entries the caller supplied, so loops up to b2 can index block_hashes without
    // a further check.
    l.b2 = l.v2 ? std::min(fs.blocks_in_piece_v2(h.piece), static_cast<int>(h.block_hashes.size())) : 0;
    // Rounds up, so a piece of two and a half blocks has 3. When SHA-1 is not wanted, l1 is 0 and
    // the sum stays below one block, which gives 0.
    l.b1 = (l.l1 + default_block_size - 1) / default_block_size;
    l.blocks = std::max(l.b1, l.b2);
    return l;
}

} // namespace

// Works from the cheapest source to the dearest: block hashes already stored, then blocks in the
// cache through hash_with_cache, then the whole piece from disk. Zero entries in block_hashes mark
// what is still missing, and what one stage finds is kept by the next.
std::uint8_t pread_disk_io::do_hash(disk_job* j)
{
    auto& h = std::get<job::hash>(j->action);
    auto& s = storage_of(j);
    auto const l = hash_layout_of(j, s.files());
    if (l.v2)
    {
        bool const complete = take_stored_block_hashes(s, h.piece, h.block_hashes, l.b2);
        if (complete && !l.v1)
        {
            // Nothing here waits for a hash of its own any more: without this, a v2 piece's writes
            // would stay in the cache, unfinished, until it had to make room.
            m_cache.block_hashes_taken(s.storage_index(), h.piece);
            std::lock_guard lock(m_job_mutex);
            m_general.interrupt();
            return 0;
        }
        // The hashing threads are still at the piece's blocks: wait for them rather than read.
        if (!complete && m_hashing.max_threads() > 0 && m_cache.park_until_block_hashes(s.storage_index(), h.piece, j))
        {
            // The parked job may already be running or finished on another thread, so nothing of
            // it is touched here. The hashers are woken because its answer depends on their work.
            std::lock_guard lock(m_job_mutex);
            m_hashing.interrupt();
            return handed_on;
        }
    }

    job_list retry;
    job_list cleared;
    auto const answer = m_cache.hash_piece_assisted(
        s.storage_index(), h.piece, j,
        [&](hasher& running, int cursor, std::span<char const* const> blocks) {
            return hash_with_cache(j, l, running, cursor, blocks);
        },
        clear_completer(cleared), retry);
    // Both lists were filled while the cache worked and concern other jobs. They must be dealt
    // with before either return below, or those jobs would be lost when this one is parked or
    // done.
    if (!cleared.empty()) add_completed_jobs(std::move(cleared));
    run_again(retry);
    if (answer == disk_cache::assisted_answer::parked) return handed_on;
    if (answer == disk_cache::assisted_answer::hashed) return j->error ? 1 : 0;

    // Not cached: the whole piece in one read. The buffer covers both layouts, so a hybrid whose v2
    // size exceeds its v1 size cannot read past it.
    int const length = std::max(l.l1, l.l2);
    std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(length)]);
    // The test after the read takes a set error as a failure of that read, so the error has to
    // start out empty.
    j->error = storage_error();
    auto const start = disk_clock::now();
    s.read(m_settings, {buffer.get(), static_cast<std::size_t>(length)}, h.piece, 0, job_open_mode(j), j->flags,
           j->error);
    if (j->error) return 1;
    int hashed = l.v1 ? l.b1 : 0;
    if (l.v1) h.piece_hash = hasher(buffer.get(), l.l1).final();
    for (int i = 0; i < l.b2; ++i)
    {
        auto& entry = h.block_hashes[static_cast<std::size_t>(i)];
        if (!entry.is_all_zeros()) continue;
        int const offset = i * default_block_size;
        // The last block may be short. With an l2 of two and a half blocks, i = 2 starts at two
        // blocks and hashes the remaining half.
        entry = hasher256(buffer.get() + offset, std::min(l.l2 - offset, default_block_size)).final();
        ++hashed;
    }
    // Counts hash computations, not blocks: a hybrid piece of 4 blocks with no stored hashes adds
    // 8 here, 4 to the blocks read back and 1 to the read operations.
    m_stats.inc_stats_counter(counters::num_blocks_hashed, hashed);
    m_stats.inc_stats_counter(counters::num_read_back, l.blocks);
    m_stats.inc_stats_counter(counters::num_read_ops, 1);
    add_job_time(m_stats, counters::disk_hash_time, start);
    // Kept for the reads that usually follow (a seed-mode seeder serving the piece), unless the
    // caller asked to keep the piece out of caches.
    if (!has_flag(j, disk_job_flags::volatile_read))
        m_hashed_pieces.insert(s.storage_index(), h.piece, std::move(buffer), length);
    return 0;
}

// Callback for hash_piece_assisted. running has absorbed the blocks before cursor; the function
// continues from there, fills missing block hashes along the way and returns the new cursor.
// Entries of blocks that are null or past the span's end are read from disk. A failure is reported
// through j->error, not through the return value.
int pread_disk_io::hash_with_cache(disk_job* j, hash_layout const& l, hasher& running, int cursor,
                                   std::span<char const* const> blocks)
{
    auto& h = std::get<job::hash>(j->action);
    auto& s = storage_of(j);
    auto const start_time = disk_clock::now();
    // SHA-1 resumes at the cursor, and without SHA-1 there is nothing to do unless a block hash is
    // missing. The loop then moves the start back to the first gap: with cursor 3 and entry 1
    // still zero, work starts at block 1, and blocks before 3 are considered for their SHA-256
    // alone.
    int start = l.v1 ? cursor : l.blocks;
    for (int i = 0; i < std::min(start, l.b2); ++i)
        if (h.block_hashes[static_cast<std::size_t>(i)].is_all_zeros())
        {
            start = i;
            break;
        }
    std::unique_ptr<char[]> scratch;
    int read_back = 0;
    int hashed = 0;
    j->error = storage_error();
    for (int i = start; i < l.blocks; ++i)
    {
        int const offset = i * default_block_size;
        // SHA-1 must see each block once and in order, so blocks before the cursor are left out.
        // For blocks past the v1 end the difference is zero or negative: with an l1 of exactly two
        // blocks, i = 2 gives 0 and i = 3 less than 0. That is why the uses below test for > 0.
        int const sha1_part = l.v1 && i >= cursor ? std::min(l.l1 - offset, default_block_size) : 0;
        bool const wants_block_hash = i < l.b2 && h.block_hashes[static_cast<std::size_t>(i)].is_all_zeros();
        int const sha256_part = wants_block_hash ? std::min(l.l2 - offset, default_block_size) : 0;
        char const* data = i < static_cast<int>(blocks.size()) ? blocks[static_cast<std::size_t>(i)] : nullptr;
        if (data == nullptr && (sha1_part > 0 || sha256_part > 0))
        {
            // One read serves both hashes of the block.
            if (!scratch) scratch.reset(new char[default_block_size]);
            int const length = std::max(sha1_part, sha256_part);
            s.read(m_settings, {scratch.get(), static_cast<std::size_t>(length)}, h.piece, offset, job_open_mode(j),
                   j->flags & ~disk_job_flags::flush_piece, j->error);
            // The returned cursor must match what running has absorbed. With cursor 3 and a failed
            // read at block 5, blocks 3 and 4 are already in, so the answer is 5. A failure before
            // the cursor happened while filling a block hash and leaves SHA-1 where it was.
            if (j->error) return i >= cursor && l.v1 ? i : cursor;
            ++read_back;
            data = scratch.get();
        }
        if (sha1_part > 0) running.update(data, sha1_part);
        if (sha256_part > 0) h.block_hashes[static_cast<std::size_t>(i)] = hasher256(data, sha256_part).final();
        hashed += (sha1_part > 0 ? 1 : 0) + (sha256_part > 0 ? 1 : 0);
    }
    m_stats.inc_stats_counter(counters::num_blocks_hashed, hashed);
    m_stats.inc_stats_counter(counters::num_read_back, read_back);
    m_stats.inc_stats_counter(counters::num_read_ops, read_back);
    add_job_time(m_stats, counters::disk_hash_time, start_time);
    // Reaching this point means the SHA-1 has taken in the blocks of the v1 layout, so the cursor
    // stands at least at b1. Without SHA-1 it is returned unchanged.
    return l.v1 ? std::max(cursor, l.b1) : cursor;
}

std::uint8_t pread_disk_io::do_hash2(disk_job* j)
{
    auto& h = std::get<job::hash2>(j->action);
    auto& s = storage_of(j);
    // The last block of a piece can be short: in a v2 piece of two and a half blocks, an offset of
    // two blocks leaves half a block to hash.
    int const length = std::min(s.files().piece_size_v2(h.piece) - h.offset, default_block_size);
    int const block = h.offset / default_block_size;
    auto const start = disk_clock::now();
    if (auto const stored = s.block_hashes().take_block(h.piece, block))
    {
        h.piece_hash2 = *stored;
        add_job_time(m_stats, counters::disk_hash_time, start);
        return 0;
    }
    bool failed = false;
    // The lambda supplies the hash from storage when the cache asks for it. It can return nothing
    // but a hash, so a read failure travels through the captured failed flag, and the zero hash
    // returned with it must not be used as a result.
    h.piece_hash2 = m_cache.hash_block_cached(s.storage_index(), h.piece, block, [&] {
        hasher256 ph;
        failed = s.hash2(m_settings, ph, length, h.piece, h.offset, job_open_mode(j), j->flags, j->error) < 0;
        if (failed) return sha256_hash();
        m_stats.inc_stats_counter(counters::num_blocks_hashed, 1);
        return ph.final();
    });
    if (failed) return 1;
    count_block_read(m_stats, counters::disk_hash_time, start);
    return 0;
}

std::uint8_t pread_disk_io::do_check_fastresume(disk_job* j)
{
    // The check looks at the files, so blocks still in the cache are written out before it starts.
    flush_storage(storage_of(j));
    return threaded_disk_io::do_check_fastresume(j);
}

std::uint8_t pread_disk_io::do_clear_piece(disk_job* j)
{
    auto& s = storage_of(j);
    auto const piece = std::get<job::clear_piece>(j->action).piece;
    m_hashed_pieces.drop_piece(s.storage_index(), piece);
    job_list dropped;
    // 0 means the piece could not be cleared yet and the cache has parked the job. clear_completer
    // then does later what the end of this function does now: clear the piece in the storage and
    // finish the job. The two must stay in step.
    int const done = m_cache.clear_piece(s.storage_index(), piece, j, dropped);
    if (!dropped.empty()) complete_dropped(std::move(dropped));
    if (done == 0) return handed_on;
    s.clear_piece(piece);
    return 0;
}

// --- Completion ------------------------------------------------------------------------------

void pread_disk_io::add_completed_jobs(job_list jobs)
{
    // Finishing jobs can release others from a fence, and some of those finish at once: a read
    // found in memory, a duplicate write. They become the next round of this loop instead of a
    // recursive call. Must be entered without the job or completion mutex held, as both are taken
    // inside.
    while (!jobs.empty())
    {
        struct sorted_jobs
        {
            job_list to_queue;
            job_list follow_up;
            bool kick_hashers = false;
        } sorted;
        // Each job a fence releases is sorted at once, in release order and under the fence's lock,
        // so that nothing passes the fence before a released write is in the cache: a hash or a
        // read that passes right after finds the block there rather than in a file the write has
        // not reached. Lock order: the completion mutex, then a fence's before the cache's, the
        // hashed pieces' and the buffer pool's. None of them calls back into a fence; the hashers
        // are kicked after the loop.
        std::function<void(disk_job*)> const sort_released = [this, &sorted](disk_job* r) {
            // After an abort, released jobs no longer enter the cache and go to the queue path
            // instead.
            if (m_abort)
                sorted.to_queue.push_back(r);
            else if (r->kind() == job_kind::write)
                sorted.kick_hashers |= (cache_write(r, nullptr, sorted.follow_up) & disk_cache::start_hashing) != 0;
            else if (r->kind() == job_kind::read && read_from_cache(r))
                sorted.follow_up.push_back(r);
            else
                sorted.to_queue.push_back(r);
        };
        int num_released = 0;
        bool wake_flusher = false;
        if (m_completion_hook) m_completion_hook(completion_step::finished, 0);
        {
            // Telling the fences and handing on are one step for every thread, so a fence job
            // released by another thread's completion is never handed on before a job it waited for.
            std::lock_guard completion(m_completion_mutex);
            for (auto* j = jobs.first(); j != nullptr; j = static_cast<disk_job*>(j->next))
            {
                if (has_flag(j, disk_job_flags::fence)) m_stats.inc_stats_counter(fence_counter(j->kind()), -1);
                // in_progress marks jobs that a fence has let in and counted. Others, such as a
                // hash answered directly by async_hash, never passed the fence and must not be
                // subtracted from its count.
                if (has_flag(j, disk_job_flags::in_progress) && j->storage)
                {
                    int const let_through = storage_of(j).fence().job_complete(j, sort_released);
                    num_released += let_through;
                    if (m_completion_hook) m_completion_hook(completion_step::fence_told, let_through);
                }
                // One fence job is done but another is already raised behind it. Writes let
                // through between the two now sit in the cache, and the second fence waits for
                // them, so the storage is queued for another flush.
                if (has_flag(j, disk_job_flags::fence) && j->storage && storage_of(j).fence().has_fence())
                {
                    // The job mutex is taken inside the completion mutex here. Code holding the
                    // job mutex must therefore not start completing jobs, or two threads could
                    // block each other.
                    std::lock_guard lock(m_job_mutex);
                    defer_flush(storage_of(j));
                    wake_flusher = true;
                }
            }
            if (num_released > 0) m_stats.inc_stats_counter(counters::blocked_disk_jobs, -num_released);
            m_completed.append_completed(m_ios, std::move(jobs));
        }

        // Done after the completion mutex is released. Without hashing threads this hashes on the
        // spot and may complete jobs, which enters this function again and takes that mutex.
        if (sorted.kick_hashers) kick_write_hashers();
        maybe_flush();
        if (wake_flusher)
        {
            std::unique_lock lock(m_job_mutex);
            if (m_general.max_threads() > 0)
                m_general.interrupt();
            else
                run_deferred_flushes(lock);
        }
        if (!sorted.to_queue.empty())
        {
            job_list run_here;
            queue_released(sorted.to_queue, sorted.follow_up, run_here);
            while (auto* j = run_here.pop_front()) execute_job(j);
        }
        jobs = std::move(sorted.follow_up);
    }
}

// The caller must hold the job mutex, which guards both the list and the flags.
void pread_disk_io::defer_flush(pread_storage& storage)
{
    auto const index = static_cast<std::size_t>(static_cast<int>(storage.storage_index()));
    if (index >= m_queued_for_flush.size() || m_queued_for_flush[index]) return;
    m_queued_for_flush[index] = true;
    // The list shares ownership, so the storage outlives its removal from the torrent list until
    // the flush has run.
    m_deferred_flushes.push_back(std::static_pointer_cast<pread_storage>(storage.shared_from_this()));
}

// --- Writes, flushing and background hashing -------------------------------------------------

bool pread_disk_io::async_write(storage_index_t storage, peer_request const& r, char const* buf,
                                std::shared_ptr<disk_observer> observer, write_handler handler, disk_job_flags_t flags)
{
    auto* j = make_write_job(storage, r, buf, std::move(handler), flags);
    if (j == nullptr) return false;
    // A blocked write reaches the cache later, when the fence releases it in add_completed_jobs.
    // No back pressure is reported for it now.
    if (storage_of(j).fence().is_blocked(j, m_stats)) return false;
    job_list duplicate;
    // From here on j may already be written and freed, so the decisions below use result alone. A
    // duplicate is the exception: it is handed back through the list and completed at once.
    int const result = cache_write(j, std::move(observer), duplicate);
    if (!duplicate.empty())
    {
        add_completed_jobs(std::move(duplicate));
        return false;
    }
    if (result & disk_cache::start_hashing) kick_write_hashers();
    // With general threads, a flush is only asked for past the watermark; without them the
    // requested pieces are written here.
    if ((result & disk_cache::flush_due) || m_general.max_threads() == 0) maybe_flush();
    return (result & disk_cache::back_pressure) != 0;
}

int pread_disk_io::cache_write(disk_job* j, std::shared_ptr<disk_observer> observer, job_list& duplicate)
{
    auto& s = storage_of(j);
    auto const& fs = s.files();
    auto& w = std::get<job::write>(j->action);
    write_piece_info info;
    info.v2_piece_size = s.v2() ? fs.piece_size_v2(w.piece) : 0;
    info.piece_size = s.v1() ? fs.piece_size(w.piece) : fs.piece_size_v2(w.piece);
    info.v1 = s.v1();
    info.v2 = s.v2();
    info.storage = std::static_pointer_cast<pread_storage>(j->storage);
    // A piece kept from an earlier hash would be out of date after this write. Reads prefer the
    // cached block while it exists, but once it has left the cache the old copy would be served.
    m_hashed_pieces.drop_piece(s.storage_index(), w.piece);
    int const result = m_cache.insert_block(s.storage_index(), w.piece, w.offset / default_block_size,
                                            has_flag(j, disk_job_flags::flush_piece), observer, j, info);
    // The job may be written and gone from here on.
    if (result & disk_cache::duplicate)
    {
        duplicate.push_back(j);
        return result;
    }
    // A v2 block's hash waits in the block-hash queue for the hashers.
    return info.v2 ? result | disk_cache::start_hashing : result;
}

// Wakes the hashing threads, or hashes on the calling thread when there are none. The lock is
// dropped before that, because hashing can queue and complete jobs, which takes the same mutex.
void pread_disk_io::kick_write_hashers()
{
    {
        std::lock_guard lock(m_job_mutex);
        m_hashing.interrupt();
        if (m_hashing.max_threads() > 0) return;
    }
    hash_written_blocks();
}

void pread_disk_io::run_again(job_list& jobs)
{
    if (jobs.empty()) return;
    job_list here;
    {
        // Jobs are sorted under one lock and each pool is woken once at the end, however many jobs
        // it received. Those that must run on this thread are set aside until the lock is gone, as
        // execute_job can take it again.
        std::lock_guard lock(m_job_mutex);
        bool queued[2] = {false, false};
        while (auto* j = jobs.pop_front())
        {
            // A job parked before it ever ran still passes its storage's fence.
            if (!has_flag(j, disk_job_flags::in_progress) && storage_of(j).fence().is_blocked(j, m_stats)) continue;
            auto& pool = pool_for(j);
            // Past the abort, threads may be leaving: the job runs here so it is not lost.
            if (pool.max_threads() == 0 || m_abort)
            {
                here.push_back(j);
                continue;
            }
            pool.queue().push_back(j);
            queued[&pool == &m_general ? 0 : 1] = true;
        }
        if (queued[0]) wake(m_general);
        if (queued[1]) wake(m_hashing);
    }
    while (auto* j = here.pop_front()) execute_job(j);
}

// Does the pending hashing and then deals with its by-products outside the cache calls: finished
// and cleared jobs first, then the jobs to try again. The result tells thread_fun whether a piece
// was hashed to its end, in which case a general thread is woken to look for something to write.
bool pread_disk_io::hash_written_blocks()
{
    job_list completed;
    job_list retry;
    job_list cleared;
    auto const completion = clear_completer(cleared);
    bool const hashed_to_end = m_cache.hash_requested_pieces(completion, completed, retry);
    m_cache.hash_queued_blocks(completion, retry);
    completed.append(std::move(cleared));
    if (!completed.empty()) add_completed_jobs(std::move(completed));
    run_again(retry);
    return hashed_to_end;
}

void pread_disk_io::maybe_flush()
{
    std::unique_lock lock(m_job_mutex);
    // While a target is waiting to be picked up, no new one is computed. The thread that takes it
    // resets it, which lets the next call ask the cache again.
    if (!m_flush_target)
    {
        m_flush_target = m_cache.cache_flush_target();
        if (m_flush_target) m_general.interrupt();
    }
    if (m_general.max_threads() > 0) return;
    auto const target = std::exchange(m_flush_target, std::nullopt);
    try_flush_cache(target ? target : 0, !target, lock);
}

// Entered and left with the lock held, but released in between, so callers must not rely on
// guarded state from before the call. A target with only_requested false writes down to that many
// blocks, and 0 with false, as used at shutdown, empties the cache; with true, just the requested
// pieces are written.
void pread_disk_io::try_flush_cache(std::optional<int> target, bool only_requested, std::unique_lock<std::mutex>& lock)
{
    lock.unlock();
    job_list finished;
    m_cache.flush_down_to(target.value_or(0), flusher(finished), clear_completer(finished), only_requested);
    if (!finished.empty()) add_completed_jobs(std::move(finished));
    lock.lock();
}

void pread_disk_io::run_deferred_flushes(std::unique_lock<std::mutex>& lock)
{
    while (!m_deferred_flushes.empty())
    {
        auto storage = std::move(m_deferred_flushes.back());
        m_deferred_flushes.pop_back();
        auto const index = static_cast<std::size_t>(static_cast<int>(storage->storage_index()));
        // Cleared before the flush, not after it. A fence raised while the flush is running can
        // then queue the storage again instead of being taken for already served.
        if (index < m_queued_for_flush.size()) m_queued_for_flush[index] = false;
        lock.unlock();
        flush_storage(*storage);
        if (m_deferred_flush_hook) m_deferred_flush_hook(storage->storage_index());
        // The fence job this flush let through may have run meanwhile, and the torrent let the
        // storage go: this may be the last hold.
        storage.reset();
        lock.lock();
    }
}

// Writes are collected and completed after the cache call returns. Completing them is what lowers
// a fence's count, so this can release the fence job that asked for the flush. Not to be called
// with the job mutex held.
void pread_disk_io::flush_storage(pread_storage& storage)
{
    job_list finished;
    m_cache.flush_storage_pieces(storage.storage_index(), flusher(finished), clear_completer(finished));
    if (!finished.empty()) add_completed_jobs(std::move(finished));
}

// The returned function keeps a reference to finished, so the list must outlive the cache call it
// is passed to. The same holds for clear_completer.
flush_function pread_disk_io::flusher(job_list& finished)
{
    return [this, &finished](bitfield& done, std::span<disk_job*> jobs) { write_runs(done, jobs, finished); };
}

clear_completion pread_disk_io::clear_completer(job_list& finished)
{
    return [this, &finished](job_list& dropped, disk_job* clear_job) {
        // The dropped writes complete before the piece is cleared. The clear job itself just goes
        // on the caller's list, since the caller completes that list afterwards.
        if (!dropped.empty()) complete_dropped(std::move(dropped));
        if (clear_job == nullptr) return;
        storage_of(clear_job).clear_piece(std::get<job::clear_piece>(clear_job->action).piece);
        clear_job->ret = 0;
        finished.push_back(clear_job);
    };
}

// Writes a span of block jobs, joining neighbours into single writes. The entries must be
// successive blocks of one piece, with null for a gap, because a run is written from the offset of
// its first job. Each finished job gets its error, its bit in done and a place in finished.
void pread_disk_io::write_runs(bitfield& done, std::span<disk_job*> jobs, job_list& finished)
{
    if (jobs.empty()) return;
    m_stats.inc_stats_counter(counters::num_running_disk_jobs, 1);
    m_stats.inc_stats_counter(counters::num_writing_threads, 1);
    auto const start = disk_clock::now();
    boost::container::small_vector<std::span<char const>, stack_run> run;
    storage_error failure;
    std::size_t first = 0;
    auto const finish = [&](std::size_t i, storage_error const& e) {
        jobs[i]->error = e;
        done.set_bit(static_cast<int>(i));
        finished.push_back(jobs[i]);
    };
    // Writes jobs first to end - 1 in one call, and they share its outcome. For A, B, null, D the
    // gap at 2 writes A and B together; D then starts a new run with first = 3.
    auto const write_run = [&](std::size_t end) {
        if (run.empty()) return;
        auto* const lead = jobs[first];
        auto const& w = std::get<job::write>(lead->action);
        storage_error se;
        storage_of(lead).write(m_settings, run, w.piece, w.offset, job_open_mode(lead), lead->flags, se);
        for (std::size_t i = first; i < end; ++i) finish(i, se);
        if (se) failure = se;
        run.clear();
    };
    std::size_t i = 0;
    // A failure ends the loop after the step that met it. If A fails in A, null, C, D, the loop
    // leaves with i = 2, and C and D are failed below without being tried.
    for (; i < jobs.size() && !failure; ++i)
    {
        auto* const j = jobs[i];
        char const* data = j != nullptr ? std::get<job::write>(j->action).data : nullptr;
        if (data == nullptr)
        {
            write_run(i);
            continue;
        }
        if (run.empty()) first = i;
        run.emplace_back(data, std::get<job::write>(j->action).buffer_size);
    }
    // The last run has no gap after it to trigger its write, so it is written here.
    if (!failure) write_run(i);
    // A failed run fails every later block of the span with it.
    if (failure)
        for (; i < jobs.size(); ++i)
            if (jobs[i] != nullptr && !done.get_bit(static_cast<int>(i))) finish(i, failure);
    if (!failure)
    {
        m_stats.inc_stats_counter(counters::num_blocks_written, static_cast<std::int64_t>(jobs.size()));
        m_stats.inc_stats_counter(counters::num_write_ops, 1);
        add_job_time(m_stats, counters::disk_write_time, start);
    }
    m_stats.inc_stats_counter(counters::num_writing_threads, -1);
    m_stats.inc_stats_counter(counters::num_running_disk_jobs, -1);
}

// --- Threads ---------------------------------------------------------------------------------

void pread_disk_io::thread_fun(disk_io_thread_pool& pool, disk_io_thread_pool::work_guard work)
{
    name_disk_thread();
    // Both pools run this function. General threads flush before they wait; hashing threads hash
    // after they wake.
    bool const hashing_thread = &pool == &m_hashing;
    std::unique_lock lock(m_job_mutex);
    ++m_running_threads;
    m_stats.inc_stats_counter(counters::num_running_threads, 1);
    auto next_close = disk_clock::now();
    for (;;)
    {
        if (!hashing_thread)
        {
            run_deferred_flushes(lock);
            // The exchange under the lock gives a pending target to a single thread; the others
            // find none and write just the requested pieces.
            auto const target = std::exchange(m_flush_target, std::nullopt);
            try_flush_cache(target ? target : 0, !target, lock);
        }
        int const wait = pool.wait_for_job(lock);
        if (hashing_thread)
        {
            // Runs after every wake-up, even one that tells the thread to leave, so that hashing
            // requested before the end is still done.
            lock.unlock();
            bool const hashed_to_end = hash_written_blocks();
            lock.lock();
            if (hashed_to_end) m_general.interrupt();
        }
        if (wait == 1) break;
        if (wait == 2) continue;
        // The lock was dropped while hashing, so another thread may have taken the job that ended
        // the wait.
        if (pool.queue().empty()) continue;
        auto* j = pool.queue().pop_front();
        // Read now because the job may be freed by the time execute_job returns. When the flag is
        // set, the general threads are woken both before the hash and after it, when the finished
        // hash may allow more of the piece to be written.
        bool const flush_after = hashing_thread && has_flag(j, disk_job_flags::flush_piece);
        if (flush_after) m_general.interrupt();
        lock.unlock();
        // One thread looks after idle files, so next_close can be a local variable without a lock.
        // It starts at the present time, which makes that thread's first job trigger the first
        // check.
        if (!hashing_thread && std::this_thread::get_id() == m_general.oldest_thread_id())
        {
            auto const now = disk_clock::now();
            if (now >= next_close) next_close = close_oldest_file(now);
        }
        execute_job(j);
        lock.lock();
        if (flush_after) m_general.interrupt();
    }
    --m_running_threads;
    // The count covers both pools, so the last thread out of either one writes what is left in the
    // cache. By then no other running thread can add to it.
    if (m_running_threads == 0 && m_abort)
    {
        try_flush_cache(0, false, lock);
        lock.unlock();
        final_flush();
        m_stats.inc_stats_counter(counters::num_running_threads, -1);
    }
    else
    {
        m_stats.inc_stats_counter(counters::num_running_threads, -1);
        lock.unlock();
    }
    // Given up last, after the final flush has handed over its completions, so that whatever the
    // guard holds open stays open for them.
    work.reset();
}

void pread_disk_io::final_flush()
{
    // The exchange makes later calls return at once, whichever thread or abort gets here first.
    if (m_final_flush_done.exchange(true)) return;
    {
        std::unique_lock lock(m_job_mutex);
        run_deferred_flushes(lock);
    }
    // Files are closed after the deferred flushes, which still need them.
    m_file_pool.release();
}

void pread_disk_io::abort(bool wait)
{
    submit_jobs();
    bool no_threads = false;
    {
        std::lock_guard lock(m_job_mutex);
        // A second call changes nothing and does not wait, even with wait set.
        if (m_abort) return;
        m_abort = true;
        // Read under the same lock that sets m_abort. If a thread is running, the last one to
        // leave sees the flag and does the final flush; if none is, the block below has to do it.
        no_threads = m_running_threads == 0;
        // Queued hash jobs are cancelled, since execute_job fails them on sight of the flag. Jobs
        // in the general queue are not marked and still run.
        for (auto* j = m_hashing.queue().first(); j != nullptr; j = static_cast<disk_job*>(j->next))
            j->flags |= disk_job_flags::aborted;
    }
    if (no_threads)
    {
        std::unique_lock lock(m_job_mutex);
        while (auto* j = m_general.queue().pop_front())
        {
            lock.unlock();
            execute_job(j);
            lock.lock();
        }
        try_flush_cache(0, false, lock);
        lock.unlock();
        final_flush();
    }
    m_general.abort(wait);
    m_hashing.abort(wait);
}

// --- Front ends --------------------------------------------------------------------------------

void pread_disk_io::async_read(storage_index_t storage, peer_request const& r, read_handler handler,
                               disk_job_flags_t flags)
{
    // An invalid request is answered within this call, before a job exists, so the handler may run
    // before async_read returns.
    if (auto const e = check_request(r, this->storage(storage).files()); e)
    {
        handler(disk_buffer_holder(), e);
        return;
    }
    add_job(make_job(storage, flags, read_action(r, std::move(handler))));
}

void pread_disk_io::async_hash(storage_index_t storage, piece_index_t piece, std::span<sha256_hash> block_hashes,
                               disk_job_flags_t flags, hash_handler handler)
{
    // A zero entry means "not known yet" to the code that fills this span. A leftover value from
    // the caller would be taken for a finished hash.
    for (auto& h : block_hashes) h.clear();
    auto* j = make_job(storage, flags, job::hash{piece, block_hashes, {}, std::move(handler)});
    auto& s = storage_of(j);
    // Tries to answer without queueing a job. After an abort the cache is not asked, and add_job
    // then completes the job as aborted.
    auto const answer =
        m_abort ? disk_cache::hash_answer::not_cached : m_cache.try_hash_piece(s.storage_index(), piece, j);
    if (answer == disk_cache::hash_answer::parked) return;
    // The stored hashes are looked up only when the cache has answered and block hashes were
    // wanted. If some are missing, the job takes the normal path, where do_hash fills in the
    // entries that are still zero.
    if (answer == disk_cache::hash_answer::not_cached
        || (!block_hashes.empty()
            && !take_stored_block_hashes(s, piece, block_hashes, s.files().blocks_in_piece_v2(piece))))
    {
        add_job(j);
        return;
    }
    {
        std::lock_guard lock(m_job_mutex);
        // The piece's hash is done, so a general thread is woken to see whether its blocks can be
        // written. Without such threads, maybe_flush at the end does this on the calling thread.
        m_general.interrupt();
    }
    job_list done;
    done.push_back(j);
    add_completed_jobs(std::move(done));
    if (m_general.max_threads() == 0) maybe_flush();
}

void pread_disk_io::update_stats_counters(counters& c) const
{
    threaded_disk_io::update_stats_counters(c);
    // Level and unhashed count come from one call, so they belong together. They are set after the
    // base class has filled in its own values.
    auto const cache = const_cast<pread_disk_io&>(*this).m_cache.cache_stats();
    c.set_value(counters::cached_blocks, cache.level);
    c.set_value(counters::num_unhashed, cache.unhashed);
}

} // namespace quillon::aux
