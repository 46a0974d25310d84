// The default disk back end.
#include "quillon/aux/pread_disk_io.hpp"

#include "quillon/add_torrent_params.hpp"
#include "quillon/aux/check_storage_files.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/disk_request.hpp"
#include "quillon/error_code.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/settings_pack.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/container/small_vector.hpp>

#include <chrono>
#include <cstring>
#include <new>
#include <string_view>
#include <system_error>

namespace quillon::aux {

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::uint8_t handed_on = 0x10;
// Runs of up to this many blocks are written with their buffer list on the stack.
constexpr std::size_t stack_run = 256;

storage_error no_memory_error() noexcept
{
    return storage_error(make_error_code(boost::system::errc::not_enough_memory), file_index_t(-1),
                         operation_t::alloc_cache_piece);
}

std::int64_t micros_since(clock_type::time_point start) noexcept
{
    return std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - start).count();
}

// The time since start, under its kind's counter (read, write, hash) and the jobs' total.
void count_time(counters& stats, int kind, clock_type::time_point start) noexcept
{
    auto const us = micros_since(start);
    stats.inc_stats_counter(kind, us);
    stats.inc_stats_counter(counters::disk_job_time, us);
}

// One block read from disk by one call.
void count_block_read(counters& stats, int kind, clock_type::time_point start) noexcept
{
    stats.inc_stats_counter(counters::num_blocks_read, 1);
    stats.inc_stats_counter(counters::num_read_ops, 1);
    count_time(stats, kind, start);
}

} // namespace

pread_disk_io::pread_disk_io(boost::asio::io_context& ios, settings_interface const& settings, counters& cnt)
    : m_settings(settings),
      m_file_pool(settings.get_int(settings_pack::file_pool_size)),
      m_stats(cnt),
      m_ios(ios),
      m_completed(cnt, [this](std::span<disk_job*> jobs) { m_jobs.free_jobs(jobs); }),
      m_cache(ios, m_buffer_pool),
      m_general(
          [this](disk_io_thread_pool& pool, disk_io_thread_pool::work_guard w) { thread_fun(pool, std::move(w)); },
          ios),
      m_hashing(
          [this](disk_io_thread_pool& pool, disk_io_thread_pool::work_guard w) { thread_fun(pool, std::move(w)); }, ios)
{
    settings_updated();
}

pread_disk_io::~pread_disk_io()
{
    // Whoever forgot to abort still gets every block written and every file closed.
    abort(true);
}

void pread_disk_io::settings_updated()
{
    m_cache.set_max_blocks(m_settings.get_int(settings_pack::max_queued_disk_bytes) / default_block_size);
    m_file_pool.resize(m_settings.get_int(settings_pack::file_pool_size));
    m_general.set_max_threads(m_settings.get_int(settings_pack::aio_threads));
    m_hashing.set_max_threads(m_settings.get_int(settings_pack::hashing_threads));
}

storage_holder pread_disk_io::new_torrent(storage_params const& params, std::shared_ptr<void> const& torrent)
{
    std::lock_guard lock(m_job_mutex);
    m_deferred_flushes.reserve(m_storages.size() + 1);
    auto storage = std::make_shared<pread_storage>(params, m_file_pool);
    storage->set_owner(torrent);
    m_queued_for_flush.reserve(m_storages.size() + 1);
    auto& s = *storage;
    storage_index_t const index = m_storages.insert(std::move(storage));
    if (m_queued_for_flush.size() < m_storages.size()) m_queued_for_flush.push_back(false);
    s.set_storage_index(index);
    return {index, *this};
}

void pread_disk_io::remove_torrent(storage_index_t storage)
{
    job_list dropped;
    m_cache.remove_storage(storage, dropped);
    if (!dropped.empty()) complete_dropped(std::move(dropped));
    std::lock_guard lock(m_job_mutex);
    m_storages.erase(storage);
}

template <typename Action>
disk_job* pread_disk_io::make_job(storage_index_t storage, disk_job_flags_t flags, Action&& action)
{
    auto const& s = m_storages[storage];
    return m_jobs.allocate_job(flags, s->shared_from_this(), std::forward<Action>(action));
}

pread_storage& pread_disk_io::storage_of(disk_job const* j) const
{
    return *static_cast<pread_storage*>(j->storage.get());
}

void pread_disk_io::complete_aborted(disk_job* j) { m_completed.complete_aborted(m_ios, j); }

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

disk_io_thread_pool& pread_disk_io::pool_for(disk_job const* j)
{
    bool const hash_kind = j->kind() == job_kind::hash || j->kind() == job_kind::hash2;
    return hash_kind && m_hashing.max_threads() > 0 ? m_hashing : m_general;
}

// --- Entering jobs ---------------------------------------------------------------------------

void pread_disk_io::add_job(disk_job* j, bool user_add)
{
    if (m_abort)
    {
        complete_aborted(j);
        return;
    }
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
        run_here = pool.max_threads() == 0 && user_add;
    }
    if (run_here) immediate_execute();
}

void pread_disk_io::add_fence_job(disk_job* j, bool user_add)
{
    if (m_abort)
    {
        complete_aborted(j);
        return;
    }
    m_stats.inc_stats_counter(fence_counter(j->kind()), 1);
    int const blocked = storage_of(j).fence().raise_fence(j, m_stats);
    bool run_here = false;
    {
        std::lock_guard lock(m_job_mutex);
        if (blocked == 0)
            m_general.queue().push_back(j);
        else
        {
            auto const index = static_cast<std::size_t>(static_cast<int>(storage_of(j).storage_index()));
            if (!m_queued_for_flush[index])
            {
                m_queued_for_flush[index] = true;
                m_deferred_flushes.push_back(std::static_pointer_cast<pread_storage>(j->storage));
            }
        }
        m_general.interrupt();
        run_here = m_general.max_threads() == 0 && user_add;
    }
    if (run_here) immediate_execute();
}

void pread_disk_io::immediate_execute()
{
    std::unique_lock lock(m_job_mutex);
    while (auto* j = m_general.queue().pop_front())
    {
        lock.unlock();
        execute_job(j);
        lock.lock();
    }
    run_deferred_flushes(lock);
    auto const target = std::exchange(m_flush_target, std::nullopt);
    try_flush_cache(target ? target : 0, !target, lock);
}

void pread_disk_io::submit_jobs()
{
    std::lock_guard lock(m_job_mutex);
    for (auto* pool : {&m_general, &m_hashing})
    {
        if (pool->queue().empty()) continue;
        pool->job_cond().notify_all();
        pool->on_jobs_queued(pool->queue().size());
    }
}

// --- Running jobs ----------------------------------------------------------------------------

void pread_disk_io::execute_job(disk_job* j)
{
    if (has_flag(j, disk_job_flags::aborted))
    {
        j->ret = static_cast<std::uint8_t>(disk_status::fatal_disk_error);
        j->error = aborted_error();
        job_list done;
        done.push_back(j);
        add_completed_jobs(std::move(done));
        return;
    }
    auto const keep = j->storage;
    m_stats.inc_stats_counter(counters::num_running_disk_jobs, 1);
    std::uint8_t const status = run_job_action(j, [this, j] { return do_job(j); });
    m_stats.inc_stats_counter(counters::num_running_disk_jobs, -1);
    if (status & handed_on) return;
    j->ret = status;
    job_list done;
    done.push_back(j);
    add_completed_jobs(std::move(done));
}

std::uint8_t pread_disk_io::do_job(disk_job* j)
{
    auto& s = storage_of(j);
    auto const fail_status = [&] { return static_cast<std::uint8_t>(j->error ? 1 : 0); };
    switch (j->kind())
    {
    case job_kind::read: return do_read(j);
    case job_kind::partial_read: return do_partial_read(j);
    case job_kind::write: return 0;
    case job_kind::hash: return do_hash(j);
    case job_kind::hash2: return do_hash2(j);
    case job_kind::move_storage: {
        flush_storage(s);
        auto& a = std::get<job::move_storage>(j->action);
        auto [status, path] = s.move_storage(a.path, a.move_flags, j->error);
        a.path = std::move(path);
        return static_cast<std::uint8_t>(status);
    }
    case job_kind::release_files:
        flush_storage(s);
        s.release_files(j->error);
        return fail_status();
    case job_kind::delete_files:
        flush_storage(s);
        s.delete_files(std::get<job::delete_files>(j->action).flags, j->error);
        return fail_status();
    case job_kind::check_fastresume: return do_check_fastresume(j);
    case job_kind::rename_file: {
        auto& a = std::get<job::rename_file>(j->action);
        s.rename_file(a.file_index, a.name, j->error);
        return fail_status();
    }
    case job_kind::stop_torrent:
        flush_storage(s);
        m_cache.wait_for_storage_hashers(s.storage_index());
        s.release_files(j->error);
        return fail_status();
    case job_kind::file_priority:
        s.set_file_priority(m_settings, std::get<job::file_priority>(j->action).prio, j->error);
        return 0;
    case job_kind::clear_piece: return do_clear_piece(j);
    }
    return 0;
}

bool pread_disk_io::read_from_cache(disk_job* j)
{
    auto& r = std::get<job::read>(j->action);
    auto const storage = storage_of(j).storage_index();
    int const block = r.offset / default_block_size;
    int const d = r.offset % default_block_size;
    int const length = r.buffer_size;
    if (d + length <= default_block_size)
    {
        if (!m_cache.read_block(storage, r.piece, block, r.buf, d, length)) return false;
        if (!r.buf)
        {
            j->error = no_memory_error();
            j->ret = 1;
        }
        return true;
    }
    int const first = default_block_size - d;
    disk_buffer_holder buf;
    int const got = m_cache.read_two_blocks(storage, r.piece, block, buf, d, first, length);
    if (got == 0) return false;
    if (got < 0)
    {
        j->error = no_memory_error();
        j->ret = 1;
        return true;
    }
    if (got == 3)
    {
        r.buf = std::move(buf);
        return true;
    }
    // One half came from memory: the other is read from disk into the same buffer.
    job::partial_read p;
    p.buf = std::move(buf);
    p.piece = r.piece;
    p.handler = std::move(r.handler);
    if (got == 1)
    {
        p.buffer_offset = 0;
        p.buffer_size = static_cast<std::uint16_t>(first);
        p.offset = r.offset;
    }
    else
    {
        p.buffer_offset = static_cast<std::uint16_t>(first);
        p.buffer_size = static_cast<std::uint16_t>(length - first);
        p.offset = r.offset - d + default_block_size;
    }
    j->action = std::move(p);
    return false;
}

std::uint8_t pread_disk_io::do_read(disk_job* j)
{
    auto& r = std::get<job::read>(j->action);
    char* buf = m_buffer_pool.allocate_buffer("send buffer");
    if (buf == nullptr)
    {
        j->error = no_memory_error();
        return 1;
    }
    r.buf = disk_buffer_holder(m_buffer_pool, buf);
    auto const start = clock_type::now();
    storage_of(j).read(m_settings, {buf, r.buffer_size}, r.piece, r.offset, job_open_mode(j), j->flags, j->error);
    if (!j->error) count_block_read(m_stats, counters::disk_read_time, start);
    return 0;
}

std::uint8_t pread_disk_io::do_partial_read(disk_job* j)
{
    auto& r = std::get<job::partial_read>(j->action);
    auto const start = clock_type::now();
    storage_of(j).read(m_settings, {r.buf.data() + r.buffer_offset, r.buffer_size}, r.piece, r.offset, job_open_mode(j),
                       j->flags, j->error);
    if (!j->error) count_block_read(m_stats, counters::disk_read_time, start);
    return 0;
}

namespace {

// Fills the zero entries of the span from the stored block hashes; true when the first `wanted`
// entries are all set afterwards.
bool take_stored_block_hashes(pread_storage& s, piece_index_t piece, std::span<sha256_hash> span, int wanted)
{
    auto const stored = s.block_hashes().take_piece(piece);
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

hash_layout layout_of(disk_job const* j, file_storage const& fs)
{
    auto const& h = std::get<job::hash>(j->action);
    hash_layout l;
    l.v1 = has_flag(j, disk_job_flags::v1_hash);
    l.v2 = !h.block_hashes.empty();
    l.l1 = l.v1 ? fs.piece_size(h.piece) : 0;
    l.l2 = l.v2 ? fs.piece_size_v2(h.piece) : 0;
    l.b2 = l.v2 ? std::min(fs.blocks_in_piece_v2(h.piece), static_cast<int>(h.block_hashes.size())) : 0;
    l.b1 = (l.l1 + default_block_size - 1) / default_block_size;
    l.blocks = std::max(l.b1, l.b2);
    return l;
}

} // namespace

std::uint8_t pread_disk_io::do_hash(disk_job* j)
{
    auto& h = std::get<job::hash>(j->action);
    auto& s = storage_of(j);
    auto const l = layout_of(j, s.files());
    if (l.v2)
    {
        bool const complete = take_stored_block_hashes(s, h.piece, h.block_hashes, l.b2);
        if (complete && !l.v1) return 0;
        // The hashing threads are still at the piece's blocks: wait for them rather than read.
        if (!complete && m_hashing.max_threads() > 0 && m_cache.park_until_block_hashes(s.storage_index(), h.piece, j))
        {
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
    if (!cleared.empty()) add_completed_jobs(std::move(cleared));
    run_again(retry);
    if (answer == disk_cache::assisted_answer::parked) return handed_on;
    if (answer == disk_cache::assisted_answer::hashed) return j->error ? 1 : 0;

    // Not cached: the whole piece in one read. The buffer covers both layouts, so a hybrid whose v2
    // size exceeds its v1 size cannot read past it.
    int const length = std::max(l.l1, l.l2);
    std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(length)]);
    j->error = storage_error();
    auto const start = clock_type::now();
    s.read(m_settings, {buffer.get(), static_cast<std::size_t>(length)}, h.piece, 0, job_open_mode(j), j->flags,
           j->error);
    if (j->error) return 1;
    if (l.v1) h.piece_hash = hasher(buffer.get(), l.l1).final();
    for (int i = 0; i < l.b2; ++i)
    {
        auto& entry = h.block_hashes[static_cast<std::size_t>(i)];
        if (!entry.is_all_zeros()) continue;
        int const offset = i * default_block_size;
        entry = hasher256(buffer.get() + offset, std::min(l.l2 - offset, default_block_size)).final();
    }
    m_stats.inc_stats_counter(counters::num_read_back, l.blocks);
    m_stats.inc_stats_counter(counters::num_read_ops, 1);
    count_time(m_stats, counters::disk_hash_time, start);
    return 0;
}

int pread_disk_io::hash_with_cache(disk_job* j, hash_layout const& l, hasher& running, int cursor,
                                   std::span<char const* const> blocks)
{
    auto& h = std::get<job::hash>(j->action);
    auto& s = storage_of(j);
    auto const start_time = clock_type::now();
    int start = l.v1 ? cursor : l.blocks;
    for (int i = 0; i < std::min(start, l.b2); ++i)
        if (h.block_hashes[static_cast<std::size_t>(i)].is_all_zeros())
        {
            start = i;
            break;
        }
    std::unique_ptr<char[]> scratch;
    int read_back = 0;
    j->error = storage_error();
    for (int i = start; i < l.blocks; ++i)
    {
        int const offset = i * default_block_size;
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
            if (j->error) return i >= cursor && l.v1 ? i : cursor;
            ++read_back;
            data = scratch.get();
        }
        if (sha1_part > 0) running.update(data, sha1_part);
        if (sha256_part > 0) h.block_hashes[static_cast<std::size_t>(i)] = hasher256(data, sha256_part).final();
    }
    m_stats.inc_stats_counter(counters::num_read_back, read_back);
    m_stats.inc_stats_counter(counters::num_read_ops, read_back);
    count_time(m_stats, counters::disk_hash_time, start_time);
    return l.v1 ? std::max(cursor, l.b1) : cursor;
}

std::uint8_t pread_disk_io::do_hash2(disk_job* j)
{
    auto& h = std::get<job::hash2>(j->action);
    auto& s = storage_of(j);
    int const length = std::min(s.files().piece_size_v2(h.piece) - h.offset, default_block_size);
    int const block = h.offset / default_block_size;
    auto const start = clock_type::now();
    if (auto const stored = s.block_hashes().take_block(h.piece, block))
    {
        h.piece_hash2 = *stored;
        count_time(m_stats, counters::disk_hash_time, start);
        return 0;
    }
    bool failed = false;
    h.piece_hash2 = m_cache.hash_block_cached(s.storage_index(), h.piece, block, [&] {
        hasher256 ph;
        failed = s.hash2(m_settings, ph, length, h.piece, h.offset, job_open_mode(j), j->flags, j->error) < 0;
        return failed ? sha256_hash() : ph.final();
    });
    if (failed) return 1;
    count_block_read(m_stats, counters::disk_hash_time, start);
    return 0;
}

std::uint8_t pread_disk_io::do_check_fastresume(disk_job* j)
{
    auto& s = storage_of(j);
    flush_storage(s);
    auto& a = std::get<job::check_fastresume>(j->action);
    auto const status =
        check_storage_files(s, m_settings, a.resume_data, a.links ? *a.links : std::vector<std::string>{}, j->error);
    a.links.reset();
    return static_cast<std::uint8_t>(status);
}

std::uint8_t pread_disk_io::do_clear_piece(disk_job* j)
{
    auto& s = storage_of(j);
    auto const piece = std::get<job::clear_piece>(j->action).piece;
    job_list dropped;
    int const done = m_cache.clear_piece(s.storage_index(), piece, j, dropped);
    if (!dropped.empty()) complete_dropped(std::move(dropped));
    if (done == 0) return handed_on;
    s.clear_piece(piece);
    return 0;
}

// --- Completion ------------------------------------------------------------------------------

void pread_disk_io::add_completed_jobs(job_list jobs)
{
    while (!jobs.empty())
    {
        job_list released;
        job_list follow_up;
        int num_released = 0;
        bool kick_hashers = false;
        bool wake_flusher = false;
        for (auto* j = jobs.first(); j != nullptr; j = static_cast<disk_job*>(j->next))
        {
            if (has_flag(j, disk_job_flags::fence)) m_stats.inc_stats_counter(fence_counter(j->kind()), -1);
            if (has_flag(j, disk_job_flags::in_progress) && j->storage)
            {
                num_released += storage_of(j).fence().job_complete(j, [&](disk_job* r) {
                    if (r->kind() == job_kind::write)
                    {
                        // Inserted below, outside the fence's lock.
                        released.push_back(r);
                    }
                    else if (r->kind() == job_kind::read && !m_abort && read_from_cache(r))
                        follow_up.push_back(r);
                    else
                        released.push_back(r);
                });
            }
            if (has_flag(j, disk_job_flags::fence) && j->storage && storage_of(j).fence().has_fence())
            {
                std::lock_guard lock(m_job_mutex);
                auto const index = static_cast<std::size_t>(static_cast<int>(storage_of(j).storage_index()));
                if (index < m_queued_for_flush.size() && !m_queued_for_flush[index])
                {
                    m_queued_for_flush[index] = true;
                    m_deferred_flushes.push_back(std::static_pointer_cast<pread_storage>(j->storage));
                }
                wake_flusher = true;
            }
        }
        if (num_released > 0) m_stats.inc_stats_counter(counters::blocked_disk_jobs, -num_released);

        // Writes the fence held back go into the cache now.
        job_list others;
        while (auto* r = released.pop_front())
        {
            if (r->kind() == job_kind::write && !m_abort)
            {
                insert_write(r, nullptr, &follow_up);
                kick_hashers = true;
            }
            else
                others.push_back(r);
        }
        m_completed.append_completed(m_ios, std::move(jobs));
        if (kick_hashers) kick_write_hashers();
        maybe_flush();
        if (wake_flusher)
        {
            std::unique_lock lock(m_job_mutex);
            if (m_general.max_threads() > 0)
                m_general.interrupt();
            else
                run_deferred_flushes(lock);
        }
        if (!others.empty()) queue_released(others, follow_up);
        jobs = std::move(follow_up);
    }
}

void pread_disk_io::queue_released(job_list& released, job_list& completed)
{
    job_list set_aside;
    {
        std::lock_guard lock(m_job_mutex);
        bool general = false;
        bool hashing = false;
        while (auto* j = released.pop_front())
        {
            if (m_abort)
            {
                j->ret = static_cast<std::uint8_t>(disk_status::fatal_disk_error);
                j->error = aborted_error();
                completed.push_back(j);
                continue;
            }
            auto& pool = pool_for(j);
            if (pool.max_threads() == 0)
            {
                set_aside.push_back(j);
                continue;
            }
            pool.queue().push_back(j);
            (&pool == &m_general ? general : hashing) = true;
        }
        for (auto [pool, used] : {std::pair{&m_general, general}, std::pair{&m_hashing, hashing}})
        {
            if (!used) continue;
            pool->job_cond().notify_all();
            pool->on_jobs_queued(pool->queue().size());
        }
    }
    while (auto* j = set_aside.pop_front()) execute_job(j);
}

// --- Writes, flushing and background hashing -------------------------------------------------

bool pread_disk_io::async_write(storage_index_t storage, peer_request const& r, char const* buf,
                                std::shared_ptr<disk_observer> observer, write_handler handler, disk_job_flags_t flags)
{
    char* block = m_buffer_pool.allocate_buffer("receive buffer");
    if (block == nullptr) throw std::bad_alloc();
    std::memcpy(block, buf, static_cast<std::size_t>(r.length));
    job::write w;
    w.buf = disk_buffer_holder(m_buffer_pool, block);
    w.piece = r.piece;
    w.offset = r.start;
    w.buffer_size = static_cast<std::uint16_t>(r.length);
    w.handler = std::move(handler);
    auto* j = make_job(storage, flags, std::move(w));
    if (m_abort)
    {
        complete_aborted(j);
        return false;
    }
    if (storage_of(j).fence().is_blocked(j, m_stats)) return false;
    return insert_write(j, std::move(observer), nullptr);
}

bool pread_disk_io::insert_write(disk_job* j, std::shared_ptr<disk_observer> observer, job_list* completed)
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
    int const result = m_cache.insert_block(s.storage_index(), w.piece, w.offset / default_block_size,
                                            has_flag(j, disk_job_flags::flush_piece), observer, j, info);
    if (result & disk_cache::duplicate)
    {
        // Through the completion path, so that the storage's fence counts it as finished.
        job_list done;
        done.push_back(j);
        if (completed != nullptr)
            completed->append(std::move(done));
        else
            add_completed_jobs(std::move(done));
        return false;
    }
    if ((result & disk_cache::start_hashing) || s.v2()) kick_write_hashers();
    if (completed == nullptr) maybe_flush();
    return (result & disk_cache::back_pressure) != 0;
}

void pread_disk_io::kick_write_hashers()
{
    {
        std::lock_guard lock(m_job_mutex);
        m_hashing.interrupt();
        if (m_hashing.max_threads() > 0) return;
    }
    job_list completed;
    job_list retry;
    bool hashed_to_end = false;
    run_write_hashing(completed, retry, hashed_to_end);
    if (!completed.empty()) add_completed_jobs(std::move(completed));
    run_again(retry);
}

void pread_disk_io::run_again(job_list& jobs)
{
    if (jobs.empty()) return;
    job_list here;
    {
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
        for (auto* pool : {&m_general, &m_hashing})
        {
            if (!queued[pool == &m_general ? 0 : 1]) continue;
            pool->job_cond().notify_all();
            pool->on_jobs_queued(pool->queue().size());
        }
    }
    while (auto* j = here.pop_front()) execute_job(j);
}

void pread_disk_io::run_write_hashing(job_list& completed, job_list& retry, bool& hashed_to_end)
{
    job_list cleared;
    auto const completion = clear_completer(cleared);
    hashed_to_end = m_cache.hash_requested_pieces(completion, completed, retry);
    m_cache.hash_queued_blocks(completion, retry);
    completed.append(std::move(cleared));
}

void pread_disk_io::maybe_flush()
{
    std::unique_lock lock(m_job_mutex);
    if (!m_flush_target)
    {
        m_flush_target = m_cache.cache_flush_target();
        if (m_flush_target) m_general.interrupt();
    }
    if (m_general.max_threads() > 0) return;
    auto const target = std::exchange(m_flush_target, std::nullopt);
    try_flush_cache(target ? target : 0, !target, lock);
}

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
        if (index < m_queued_for_flush.size()) m_queued_for_flush[index] = false;
        lock.unlock();
        flush_storage(*storage);
        storage.reset();
        lock.lock();
    }
}

void pread_disk_io::flush_storage(pread_storage& storage)
{
    job_list finished;
    m_cache.flush_storage_pieces(storage.storage_index(), flusher(finished), clear_completer(finished));
    if (!finished.empty()) add_completed_jobs(std::move(finished));
}

flush_function pread_disk_io::flusher(job_list& finished)
{
    return [this, &finished](bitfield& done, std::span<disk_job*> jobs) { write_runs(done, jobs, finished); };
}

clear_completion pread_disk_io::clear_completer(job_list& finished)
{
    return [this, &finished](job_list& dropped, disk_job* clear_job) {
        if (!dropped.empty()) complete_dropped(std::move(dropped));
        if (clear_job == nullptr) return;
        storage_of(clear_job).clear_piece(std::get<job::clear_piece>(clear_job->action).piece);
        clear_job->ret = 0;
        finished.push_back(clear_job);
    };
}

void pread_disk_io::write_runs(bitfield& done, std::span<disk_job*> jobs, job_list& finished)
{
    if (jobs.empty()) return;
    m_stats.inc_stats_counter(counters::num_running_disk_jobs, 1);
    m_stats.inc_stats_counter(counters::num_writing_threads, 1);
    auto const start = clock_type::now();
    boost::container::small_vector<std::span<char const>, stack_run> run;
    storage_error failure;
    std::size_t first = 0;
    auto const finish = [&](std::size_t i, storage_error const& e) {
        jobs[i]->error = e;
        done.set_bit(static_cast<int>(i));
        finished.push_back(jobs[i]);
    };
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
    if (!failure) write_run(i);
    // A failed run fails every later block of the span with it.
    if (failure)
        for (; i < jobs.size(); ++i)
            if (jobs[i] != nullptr && !done.get_bit(static_cast<int>(i))) finish(i, failure);
    if (!failure)
    {
        m_stats.inc_stats_counter(counters::num_blocks_written, static_cast<std::int64_t>(jobs.size()));
        m_stats.inc_stats_counter(counters::num_write_ops, 1);
        count_time(m_stats, counters::disk_write_time, start);
    }
    m_stats.inc_stats_counter(counters::num_writing_threads, -1);
    m_stats.inc_stats_counter(counters::num_running_disk_jobs, -1);
}

// --- Threads ---------------------------------------------------------------------------------

void pread_disk_io::thread_fun(disk_io_thread_pool& pool, disk_io_thread_pool::work_guard work)
{
    name_disk_thread();
    bool const hashing_thread = &pool == &m_hashing;
    std::unique_lock lock(m_job_mutex);
    ++m_running_threads;
    m_stats.inc_stats_counter(counters::num_running_threads, 1);
    auto next_close = clock_type::now();
    for (;;)
    {
        if (!hashing_thread)
        {
            run_deferred_flushes(lock);
            auto const target = std::exchange(m_flush_target, std::nullopt);
            try_flush_cache(target ? target : 0, !target, lock);
        }
        int const wait = pool.wait_for_job(lock);
        if (hashing_thread)
        {
            lock.unlock();
            job_list completed;
            job_list retry;
            bool hashed_to_end = false;
            run_write_hashing(completed, retry, hashed_to_end);
            if (!completed.empty()) add_completed_jobs(std::move(completed));
            run_again(retry);
            lock.lock();
            if (hashed_to_end) m_general.interrupt();
        }
        if (wait == 1) break;
        if (wait == 2) continue;
        if (pool.queue().empty()) continue;
        auto* j = pool.queue().pop_front();
        bool const flush_after = hashing_thread && has_flag(j, disk_job_flags::flush_piece);
        if (flush_after) m_general.interrupt();
        lock.unlock();
        if (!hashing_thread && std::this_thread::get_id() == m_general.oldest_thread_id()
            && clock_type::now() >= next_close)
        {
            int const interval = m_settings.get_int(settings_pack::close_file_interval);
            if (interval > 0)
            {
                m_file_pool.close_oldest();
                next_close = clock_type::now() + std::chrono::seconds(interval);
            }
            else
                next_close = clock_type::now() + std::chrono::seconds(60);
        }
        execute_job(j);
        lock.lock();
        if (flush_after) m_general.interrupt();
    }
    --m_running_threads;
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
    work.reset();
}

void pread_disk_io::final_flush()
{
    if (m_final_flush_done.exchange(true)) return;
    {
        std::unique_lock lock(m_job_mutex);
        run_deferred_flushes(lock);
    }
    m_file_pool.release();
}

void pread_disk_io::abort(bool wait)
{
    submit_jobs();
    bool no_threads = false;
    {
        std::lock_guard lock(m_job_mutex);
        if (m_abort) return;
        m_abort = true;
        no_threads = m_running_threads == 0;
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
    auto const& s = m_storages[storage];
    if (auto const e = check_request(r, s->files()); e)
    {
        handler(disk_buffer_holder(), e);
        return;
    }
    job::read a;
    a.buffer_size = static_cast<std::uint16_t>(r.length);
    a.piece = r.piece;
    a.offset = r.start;
    a.handler = std::move(handler);
    add_job(make_job(storage, flags, std::move(a)), true);
}

void pread_disk_io::async_hash(storage_index_t storage, piece_index_t piece, std::span<sha256_hash> block_hashes,
                               disk_job_flags_t flags, hash_handler handler)
{
    for (auto& h : block_hashes) h.clear();
    auto* j = make_job(storage, flags, job::hash{piece, block_hashes, {}, std::move(handler)});
    auto& s = storage_of(j);
    auto const answer =
        m_abort ? disk_cache::hash_answer::not_cached : m_cache.try_hash_piece(s.storage_index(), piece, j);
    if (answer == disk_cache::hash_answer::parked) return;
    if (answer == disk_cache::hash_answer::not_cached
        || (!block_hashes.empty()
            && !take_stored_block_hashes(s, piece, block_hashes, s.files().blocks_in_piece_v2(piece))))
    {
        add_job(j, true);
        return;
    }
    {
        std::lock_guard lock(m_job_mutex);
        m_general.interrupt();
    }
    job_list done;
    done.push_back(j);
    add_completed_jobs(std::move(done));
    if (m_general.max_threads() == 0) maybe_flush();
}

void pread_disk_io::async_hash2(storage_index_t storage, piece_index_t piece, int offset, disk_job_flags_t flags,
                                hash2_handler handler)
{
    add_job(make_job(storage, flags, job::hash2{piece, offset, {}, std::move(handler)}), true);
}

void pread_disk_io::async_move_storage(storage_index_t storage, std::string path, move_flags_t flags,
                                       move_storage_handler handler)
{
    add_fence_job(make_job(storage, {}, job::move_storage{std::move(path), flags, std::move(handler)}), true);
}

void pread_disk_io::async_release_files(storage_index_t storage, std::function<void()> handler)
{
    add_fence_job(make_job(storage, {}, job::release_files{std::move(handler)}), true);
}

void pread_disk_io::async_check_files(storage_index_t storage, add_torrent_params const* resume_data,
                                      std::vector<std::string> links, check_files_handler handler)
{
    job::check_fastresume a;
    if (!links.empty()) a.links = std::make_unique<std::vector<std::string>>(std::move(links));
    a.resume_data = resume_data;
    a.handler = std::move(handler);
    add_fence_job(make_job(storage, {}, std::move(a)), true);
}

namespace {

// Queued hash jobs of the storage that only read to verify are not worth running any more.
void cancel_volatile_hashes(tailqueue<disk_job>& queue, void const* storage)
{
    for (auto* j = queue.first(); j != nullptr; j = static_cast<disk_job*>(j->next))
        if (j->storage.get() == storage && has_flag(j, disk_job_flags::volatile_read))
            j->flags |= disk_job_flags::aborted;
}

} // namespace

void pread_disk_io::async_stop_torrent(storage_index_t storage, std::function<void()> handler)
{
    {
        std::lock_guard lock(m_job_mutex);
        cancel_volatile_hashes(m_hashing.queue(), m_storages[storage].get());
    }
    add_fence_job(make_job(storage, {}, job::stop_torrent{std::move(handler)}), true);
}

void pread_disk_io::async_rename_file(storage_index_t storage, file_index_t index, std::string name,
                                      rename_file_handler handler)
{
    add_fence_job(make_job(storage, {}, job::rename_file{index, std::move(name), std::move(handler)}), true);
}

void pread_disk_io::async_delete_files(storage_index_t storage, remove_flags_t options, delete_files_handler handler)
{
    {
        std::lock_guard lock(m_job_mutex);
        cancel_volatile_hashes(m_hashing.queue(), m_storages[storage].get());
    }
    add_fence_job(make_job(storage, {}, job::delete_files{options, std::move(handler)}), true);
}

void pread_disk_io::async_set_file_priority(storage_index_t storage, std::vector<download_priority_t> priorities,
                                            file_priority_handler handler)
{
    add_fence_job(make_job(storage, {}, job::file_priority{std::move(priorities), std::move(handler)}), true);
}

void pread_disk_io::async_clear_piece(storage_index_t storage, piece_index_t piece, clear_piece_handler handler)
{
    add_fence_job(make_job(storage, {}, job::clear_piece{piece, std::move(handler)}), true);
}

void pread_disk_io::update_stats_counters(counters& c) const
{
    {
        std::lock_guard lock(m_job_mutex);
        c.set_value(counters::num_read_jobs, m_jobs.read_jobs_in_use());
        c.set_value(counters::num_write_jobs, m_jobs.write_jobs_in_use());
        c.set_value(counters::num_jobs, m_jobs.jobs_in_use());
        auto& self = const_cast<pread_disk_io&>(*this);
        c.set_value(counters::queued_disk_jobs, self.m_general.queue().size() + self.m_hashing.queue().size());
    }
    c.set_value(counters::disk_blocks_in_use, m_buffer_pool.in_use());
    auto const cache = const_cast<pread_disk_io&>(*this).m_cache.cache_stats();
    c.set_value(counters::cached_blocks, cache.level);
    c.set_value(counters::num_unhashed, cache.unhashed);
    auto const files = m_file_pool.stats();
    c.set_value(counters::file_pool_hits, files.hits);
    c.set_value(counters::file_pool_misses, files.misses);
    c.set_value(counters::file_pool_thread_stall, files.thread_stalls);
    c.set_value(counters::file_pool_race, files.races);
    c.set_value(counters::file_pool_size, files.size);
}

std::vector<open_file_state> pread_disk_io::get_status(storage_index_t storage) const
{
    return m_file_pool.get_status(storage);
}

} // namespace quillon::aux
