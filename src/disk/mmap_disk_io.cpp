// The memory-mapped disk back end.
#include "quillon/aux/mmap_disk_io.hpp"

#include "quillon/aux/impl/threaded_disk_io.hpp"
#include "quillon/error_code.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/hasher.hpp"

#include <boost/asio/io_context.hpp>

#include <cstring>
#include <thread>

namespace quillon::aux {

template class threaded_disk_io<mmap_disk_io, mmap_storage, file_view_pool>;

namespace {

using threaded_disk_io_detail::fatal;
using threaded_disk_io_detail::no_buffer_error;
// A storage writes its part file's header this long after its first write.
constexpr std::chrono::seconds tick_delay{120};

} // namespace

mmap_disk_io::mmap_disk_io(boost::asio::io_context& ios, settings_interface const& settings, counters& cnt,
                           clock_function now)
    : threaded_disk_io(ios, settings, cnt),
      m_store_buffer(ios),
      m_now(now ? std::move(now) : clock_function([] { return std::chrono::steady_clock::now(); }))
{
    settings_updated();
}

mmap_disk_io::~mmap_disk_io()
{
    // Whoever forgot to abort still gets every queued write done and every file closed.
    abort(true);
    join_threads();
}

void mmap_disk_io::settings_updated()
{
    m_store_buffer.set_max(m_settings.get_int(settings_pack::max_queued_disk_bytes) / default_block_size);
    apply_pool_settings();
}

// --- Storages --------------------------------------------------------------------------------

storage_holder mmap_disk_io::new_torrent(storage_params const& params, std::shared_ptr<void> const& torrent)
{
    return {add_storage(params, torrent), *this};
}

void mmap_disk_io::remove_torrent(storage_index_t index)
{
    // Queued jobs keep their own references.
    m_storages.erase(index);
}

// --- Entering jobs ---------------------------------------------------------------------------

void mmap_disk_io::add_job(disk_job* j)
{
    if (m_abort)
    {
        drop_unrun_write(j);
        m_completed.complete_aborted(m_ios, j);
        return;
    }
    if (storage_of(j).fence().is_blocked(j, m_stats)) return;
    bool run_here = false;
    {
        std::lock_guard lock(m_job_mutex);
        auto& pool = pool_for(j);
        pool.queue().push_back(j);
        run_here = &pool == &m_general && m_general.max_threads() == 0;
    }
    // No thread is woken: they find the job at the next submit_jobs, or within a second.
    if (run_here) run_general_queue();
}

void mmap_disk_io::add_fence_job(disk_job* j)
{
    if (m_abort)
    {
        m_completed.complete_aborted(m_ios, j);
        return;
    }
    m_stats.inc_stats_counter(fence_counter(j->kind()), 1);
    if (storage_of(j).fence().raise_fence(j, m_stats) == 0)
    {
        bool run_here = false;
        {
            std::lock_guard lock(m_job_mutex);
            m_general.queue().push_back(j);
            run_here = m_general.max_threads() == 0;
        }
        if (run_here) run_general_queue();
        return;
    }
    if (m_general.max_threads() == 0 && m_hashing.max_threads() == 0) run_general_queue();
}

void mmap_disk_io::run_general_queue()
{
    for (;;)
    {
        disk_job* j = nullptr;
        {
            std::lock_guard lock(m_job_mutex);
            j = m_general.queue().pop_front();
        }
        if (j == nullptr) return;
        execute_job(j);
    }
}

void mmap_disk_io::drop_unrun_write(disk_job* j)
{
    if (j->kind() != job_kind::write) return;
    auto const& w = std::get<job::write>(j->action);
    m_store_buffer.erase({storage_of(j).storage_index(), w.piece, w.offset});
}

// --- Running jobs ----------------------------------------------------------------------------

void mmap_disk_io::execute_job(disk_job* j)
{
    if (has_flag(j, disk_job_flags::aborted))
    {
        j->ret = fatal;
        j->error = aborted_error();
        drop_unrun_write(j);
    }
    else
    {
        auto const keep = j->storage;
        m_stats.inc_stats_counter(counters::num_running_disk_jobs, 1);
        j->ret = run_job_action(j, [this, j] { return do_job(j); });
        m_stats.inc_stats_counter(counters::num_running_disk_jobs, -1);
    }
    job_list done;
    done.push_back(j);
    add_completed_jobs(std::move(done));
}

std::uint8_t mmap_disk_io::do_job(disk_job* j)
{
    switch (j->kind())
    {
    case job_kind::read: return do_read(j);
    case job_kind::partial_read: return do_partial_read(j);
    case job_kind::write: return do_write(j);
    case job_kind::hash: return do_hash(j);
    case job_kind::hash2: return do_hash2(j);
    case job_kind::check_fastresume: return do_check_fastresume(j);
    case job_kind::clear_piece: storage_of(j).clear_piece(std::get<job::clear_piece>(j->action).piece); return 0;
    case job_kind::move_storage:
    case job_kind::release_files:
    case job_kind::stop_torrent:
    case job_kind::delete_files:
    case job_kind::rename_file:
    case job_kind::file_priority: return do_file_job(j);
    }
    return 0;
}

std::uint8_t mmap_disk_io::do_write(disk_job* j)
{
    auto& s = storage_of(j);
    auto& w = std::get<job::write>(j->action);
    // The buffer goes back to the pool when this returns, after its store-buffer entry.
    disk_buffer_holder const buf = std::move(w.buf);
    torrent_location const loc{s.storage_index(), w.piece, w.offset};
    bool complete = false;
    try
    {
        complete = write_block(j, buf.data(), loc);
    }
    catch (...)
    {
        // The entry goes however the write ends: no read may find the freed buffer, and no hash
        // may wait for a stored hash that never comes.
        m_store_buffer.erase(loc);
        throw;
    }
    m_store_buffer.erase(loc);
    {
        std::lock_guard lock(m_tick_mutex);
        if (s.mark_tick_scheduled()) m_tick_list.push_back({m_now() + tick_delay, s.weak_from_this()});
    }
    return complete ? 0 : fatal;
}

bool mmap_disk_io::write_block(disk_job* j, char const* data, torrent_location const& loc)
{
    auto& s = storage_of(j);
    auto const& w = std::get<job::write>(j->action);
    auto const start = disk_clock::now();
    m_stats.inc_stats_counter(counters::num_writing_threads, 1);
    int const written =
        s.write(m_settings, {data, w.buffer_size}, w.piece, w.offset, job_open_mode(j), j->flags, j->error);
    m_stats.inc_stats_counter(counters::num_writing_threads, -1);
    bool const complete = !j->error && written == w.buffer_size;
    if (!j->error)
    {
        m_stats.inc_stats_counter(counters::num_blocks_written, 1);
        m_stats.inc_stats_counter(counters::num_write_ops, 1);
        add_job_time(m_stats, counters::disk_write_time, start);
    }
    // Kept so that the piece's hash need not read the block back, unless a hash already took it
    // from the buffered copy. Stored before the entry goes: a hash that no longer finds the entry
    // finds the stored hash.
    if (complete && s.v2())
    {
        auto const& fs = s.files();
        int const v2_size = fs.piece_size_v2(w.piece);
        if (w.offset < v2_size && m_store_buffer.take_hash(loc))
        {
            auto const h = hasher256(data, std::min<int>(v2_size - w.offset, w.buffer_size)).final();
            m_stats.inc_stats_counter(counters::num_blocks_hashed, 1);
            s.block_hashes().insert(w.piece, w.offset / default_block_size, fs.blocks_in_piece_v2(w.piece), h);
        }
    }
    return complete;
}

std::uint8_t mmap_disk_io::do_hash(disk_job* j)
{
    auto& h = std::get<job::hash>(j->action);
    auto& s = storage_of(j);
    auto const& fs = s.files();
    bool const want_v1 = has_flag(j, disk_job_flags::v1_hash);
    bool const want_v2 = !h.block_hashes.empty();
    int const size1 = want_v1 ? fs.piece_size(h.piece) : 0;
    int const size2 = want_v2 ? fs.piece_size_v2(h.piece) : 0;
    int const blocks1 = (size1 + default_block_size - 1) / default_block_size;
    int const blocks2 = want_v2 ? std::min(fs.blocks_in_piece_v2(h.piece), static_cast<int>(h.block_hashes.size())) : 0;
    auto const kept = want_v2 ? s.block_hashes().take_piece(h.piece) : std::vector<sha256_hash>{};
    auto const start = disk_clock::now();
    hasher ph;
    for (int i = 0; i < std::max(blocks1, blocks2); ++i)
    {
        auto const k = static_cast<std::size_t>(i);
        int const offset = i * default_block_size;
        int const len1 = want_v1 ? std::clamp(size1 - offset, 0, default_block_size) : 0;
        std::optional<sha256_hash> block_hash;
        if (k < kept.size() && !kept[k].is_all_zeros()) block_hash = kept[k];
        // A block hash kept from the write needs no look at the block unless the SHA-1 does.
        int const len2 = i < blocks2 && !block_hash ? std::clamp(size2 - offset, 0, default_block_size) : 0;
        int const result =
            len1 > 0 || len2 > 0 ? hash_block(j, h.piece, offset, len1 > 0 ? &ph : nullptr, len1, len2, block_hash) : 1;
        if (j->error) return fatal;
        if (i < blocks2) h.block_hashes[k] = block_hash.value_or(sha256_hash());
        if (result <= 0) break;
    }
    add_job_time(m_stats, counters::disk_hash_time, start);
    if (want_v1) h.piece_hash = ph.final();
    return 0;
}

int mmap_disk_io::hash_block(disk_job* j, piece_index_t piece, int offset, hasher* v1, int len1, int len2,
                             std::optional<sha256_hash>& v2)
{
    auto& s = storage_of(j);
    torrent_location const loc{s.storage_index(), piece, offset};
    bool const want_v2 = len2 > 0;
    bool fed_v1 = v1 == nullptr;
    for (;;)
    {
        int hashed = 0;
        bool const buffered = m_store_buffer.get_entry(loc, [&](store_buffer::buffered_block& b) {
            if (!fed_v1)
            {
                v1->update(b.data, len1);
                fed_v1 = true;
                ++hashed;
            }
            // Where the write hashes the block, it stores the hash before its entry goes.
            if (want_v2 && !v2 && b.hashed_by != store_buffer::block_hasher::write)
            {
                v2 = hasher256(b.data, len2).final();
                if (b.hashed_by == store_buffer::block_hasher::nobody)
                    b.hashed_by = store_buffer::block_hasher::hash_job;
                ++hashed;
            }
        });
        m_stats.inc_stats_counter(counters::num_blocks_hashed, hashed);
        if (want_v2 && !v2) v2 = s.block_hashes().take_block(piece, offset / default_block_size);
        if (!buffered) break;
        if (fed_v1 && (!want_v2 || v2)) return want_v2 ? len2 : len1;
        // The write is between hashing the block and storing its hash.
        std::this_thread::yield();
    }
    if (fed_v1 && (!want_v2 || v2)) return want_v2 ? len2 : len1;

    // Written already, and hashed by nobody: read back from the file.
    auto const mode = job_open_mode(j);
    int result = 0;
    int hashed = 0;
    if (!fed_v1)
    {
        // Reading the block for its SHA-256 right after its SHA-1 is not the place to flush it.
        auto const v1_flags = want_v2 && !v2 ? j->flags & ~disk_job_flags::flush_piece : j->flags;
        j->error = storage_error();
        result = s.hash(m_settings, *v1, len1, piece, offset, mode, v1_flags, j->error);
        if (j->error) return result;
        ++hashed;
    }
    if (want_v2 && !v2)
    {
        hasher256 ph2;
        j->error = storage_error();
        result = s.hash2(m_settings, ph2, len2, piece, offset, mode, j->flags, j->error);
        if (j->error) return result;
        v2 = ph2.final();
        ++hashed;
    }
    m_stats.inc_stats_counter(counters::num_blocks_hashed, hashed);
    m_stats.inc_stats_counter(counters::num_read_back, 1);
    m_stats.inc_stats_counter(counters::num_blocks_read, 1);
    m_stats.inc_stats_counter(counters::num_read_ops, 1);
    return result;
}

std::uint8_t mmap_disk_io::do_hash2(disk_job* j)
{
    auto& h = std::get<job::hash2>(j->action);
    auto& s = storage_of(j);
    int const length = std::min(s.files().piece_size_v2(h.piece) - h.offset, default_block_size);
    auto const start = disk_clock::now();
    std::optional<sha256_hash> hash = s.block_hashes().take_block(h.piece, h.offset / default_block_size);
    if (!hash)
    {
        hash_block(j, h.piece, h.offset, nullptr, 0, length, hash);
        if (j->error) return fatal;
    }
    add_job_time(m_stats, counters::disk_hash_time, start);
    h.piece_hash2 = hash.value_or(sha256_hash());
    return 0;
}

// --- Completion ------------------------------------------------------------------------------

void mmap_disk_io::add_completed_jobs(job_list jobs)
{
    // Jobs a fence releases after the abort finish at once, and are the next pass's jobs.
    while (!jobs.empty()) jobs = add_completed_jobs_impl(std::move(jobs));
}

mmap_disk_io::job_list mmap_disk_io::add_completed_jobs_impl(job_list jobs)
{
    job_list released;
    int num_released = 0;
    if (m_completion_hook) m_completion_hook(completion_step::finished, 0);
    {
        // Telling the fences and handing on are one step for every thread, so a fence job released
        // by another thread's completion is never handed on before a job it waited for.
        std::lock_guard lock(m_completion_mutex);
        for (auto* j = jobs.first(); j != nullptr; j = static_cast<disk_job*>(j->next))
        {
            if (has_flag(j, disk_job_flags::fence)) m_stats.inc_stats_counter(fence_counter(j->kind()), -1);
            if (has_flag(j, disk_job_flags::in_progress) && j->storage)
            {
                int const let_through =
                    storage_of(j).fence().job_complete(j, [&](disk_job* r) { released.push_back(r); });
                num_released += let_through;
                if (m_completion_hook) m_completion_hook(completion_step::fence_told, let_through);
            }
        }
        if (num_released > 0) m_stats.inc_stats_counter(counters::blocked_disk_jobs, -num_released);
        m_completed.append_completed(m_ios, std::move(jobs));
    }

    // Queued only once handed on: a fence job released here may run and finish on another thread
    // at once, and its handler must not overtake those of the jobs it waited for (a flush of the
    // cache reported before its last write).
    job_list aborted;
    job_list run_now;
    if (!released.empty())
    {
        queue_released(released, aborted, run_now);
        if (m_released_queued_hook) m_released_queued_hook();
    }
    // Outside the job mutex, which the store buffer's is never taken under.
    for (auto* r = aborted.first(); r != nullptr; r = static_cast<disk_job*>(r->next)) drop_unrun_write(r);
    while (auto* r = run_now.pop_front()) execute_job(r);
    return aborted;
}

// --- Threads ---------------------------------------------------------------------------------

void mmap_disk_io::thread_fun(disk_io_thread_pool& pool, disk_io_thread_pool::work_guard work)
{
    name_disk_thread();
    std::unique_lock lock(m_job_mutex);
    ++m_running_threads;
    m_stats.inc_stats_counter(counters::num_running_threads, 1);
    auto next_close = time_point::min();
    while (pool.wait_for_job(lock) != 1)
    {
        auto* j = pool.queue().pop_front();
        if (j == nullptr) continue;
        lock.unlock();
        if (&pool == &m_general && std::this_thread::get_id() == m_general.oldest_thread_id()) housekeeping(next_close);
        execute_job(j);
        lock.lock();
    }
    --m_running_threads;
    bool const last = m_running_threads <= 0 && m_abort;
    lock.unlock();
    if (last) release_files_once();
    m_stats.inc_stats_counter(counters::num_running_threads, -1);
    work.reset();
}

void mmap_disk_io::housekeeping(time_point& next_close)
{
    auto const now = m_now();
    {
        std::unique_lock lock(m_tick_mutex);
        while (!m_tick_list.empty() && m_tick_list.front().due < now)
        {
            auto s = m_tick_list.front().storage.lock();
            m_tick_list.erase(m_tick_list.begin());
            if (!s) continue;
            lock.unlock();
            s->tick();
            s.reset();
            lock.lock();
        }
    }
    if (next_close < now) next_close = close_oldest_file(now);
}

void mmap_disk_io::release_files_once()
{
    if (!m_files_released.exchange(true)) m_file_pool.release();
}

void mmap_disk_io::abort(bool wait)
{
    bool no_threads = false;
    {
        std::lock_guard lock(m_job_mutex);
        if (m_abort) return;
        m_abort = true;
        no_threads = m_general.num_threads() == 0 && m_hashing.num_threads() == 0;
        // Hashes no one waits for any more; queued writes still run.
        for (auto* j = m_hashing.queue().first(); j != nullptr; j = static_cast<disk_job*>(j->next))
            j->flags |= disk_job_flags::aborted;
    }
    // Woken only now, so that no thread takes a queued hash before it is marked.
    submit_jobs();
    if (no_threads) release_files_once();
    m_general.abort(wait);
    m_hashing.abort(wait);
}

// --- Front ends --------------------------------------------------------------------------------

void mmap_disk_io::async_read(storage_index_t index, peer_request const& r, read_handler handler,
                              disk_job_flags_t flags)
{
    auto& s = storage(index);
    if (auto const refused = check_request(r, s.files()); refused)
    {
        handler(disk_buffer_holder(), refused);
        return;
    }
    int const in_block = r.start % default_block_size;
    int const block_start = r.start - in_block;
    torrent_location const first_block{index, r.piece, block_start};
    disk_buffer_holder buffer;
    storage_error error;
    auto const allocate = [&]() -> char* {
        char* const out = m_buffer_pool.allocate_buffer("send buffer (cache hit)");
        if (out == nullptr)
            error = no_buffer_error();
        else
            buffer = disk_buffer_holder(m_buffer_pool, out);
        return out;
    };
    // A block whose write is still queued is answered from its copy, here and now.
    if (in_block + r.length <= default_block_size)
    {
        bool const hit = m_store_buffer.get(first_block, [&](char const* block) {
            if (char* const out = allocate()) std::memcpy(out, block + in_block, static_cast<std::size_t>(r.length));
        });
        if (hit)
        {
            handler(std::move(buffer), error);
            return;
        }
    }
    else
    {
        int const first = default_block_size - in_block;
        int const got = m_store_buffer.get2(
            first_block, {index, r.piece, block_start + default_block_size}, [&](char const* a, char const* b) -> int {
                char* const out = allocate();
                if (out == nullptr) return 3;
                if (a != nullptr) std::memcpy(out, a + in_block, static_cast<std::size_t>(first));
                if (b != nullptr) std::memcpy(out + first, b, static_cast<std::size_t>(r.length - first));
                return (a != nullptr ? 2 : 0) | (b != nullptr ? 1 : 0);
            });
        if (got == 3)
        {
            handler(std::move(buffer), error);
            return;
        }
        if (got != 0)
        {
            // One half came from memory; the other is read from the file into the same buffer.
            add_job(make_job(index, flags, missing_half(r, got, std::move(buffer), std::move(handler))));
            return;
        }
    }
    add_job(make_job(index, flags, read_action(r, std::move(handler))));
}

bool mmap_disk_io::async_write(storage_index_t index, peer_request const& r, char const* buf,
                               std::shared_ptr<disk_observer> observer, write_handler handler, disk_job_flags_t flags)
{
    auto* j = make_write_job(index, r, buf, std::move(handler), flags);
    if (j == nullptr) return false;
    char const* const block = std::get<job::write>(j->action).buf.data();
    bool const back_pressure = m_store_buffer.insert({index, r.piece, r.start}, block, observer);
    add_job(j);
    return back_pressure;
}

void mmap_disk_io::async_hash(storage_index_t index, piece_index_t piece, std::span<sha256_hash> block_hashes,
                              disk_job_flags_t flags, hash_handler handler)
{
    add_job(make_job(index, flags, job::hash{piece, block_hashes, {}, std::move(handler)}));
}

} // namespace quillon::aux
