// The bodies of the file pool's members, for the back ends' instantiations and for tests that
// pool entries of their own.
#pragma once

#include "quillon/aux/file_pool.hpp"
#include "quillon/aux/file_system.hpp"
#include "quillon/aux/path.hpp"
#include "quillon/time.hpp"

#include <algorithm>
#include <system_error>

namespace quillon::aux {

namespace file_pool_detail {

using errc = boost::system::errc::errc_t;

// Makes the file object; a write open under a missing directory creates it and tries again.
template <typename Entry>
std::shared_ptr<typename Entry::file_type> make_file(std::string const& path, std::int64_t size, open_mode_t mode,
                                                     std::shared_ptr<std::mutex> const& lock)
{
    try
    {
        return Entry::open(path, size, mode, lock);
    }
    catch (storage_error const& e)
    {
        // Only a write open earns a second try. For a read, a missing directory just means that
        // there is nothing to read, and the error is passed on.
        if (!has(mode, open_mode::write) || e.ec != errc::no_such_file_or_directory) throw;
        error_code ec;
        create_directories(parent_path(path), ec);
        if (ec) throw storage_error(ec, e.file(), e.operation);
    }
    return Entry::open(path, size, mode, lock);
}

} // namespace file_pool_detail

// A hit returns the pooled handle. A miss opens the file with the mutex released, so that a slow
// open does not hold up requests for other files. Meanwhile the request stands in m_opening, where
// a second thread after the same file finds it and sleeps instead of opening the file again.
template <typename Entry>
std::shared_ptr<typename Entry::file_type>
file_pool_impl<Entry>::open_file(storage_index_t storage, std::string_view save_path, file_index_t file,
                                 filenames const& files, open_mode_t mode,
                                 std::shared_ptr<std::mutex> const& open_unmap_lock)
{
    key_type const key{storage, file};
    bool const want_write = has(mode, open_mode::write);
    // Declared before the lock and so destroyed after it: dropping a last reference closes a file,
    // and that should not happen under m_mutex.
    std::shared_ptr<file_type> evicted;
    std::shared_ptr<file_type> replaced;
    std::unique_lock lock(m_mutex);

    auto const found = m_files.by_key.find(key);
    // A read-only entry cannot serve a write. Such a request goes on to a fresh open, and the
    // entry is replaced further down.
    if (found != m_files.by_key.end() && (!want_write || has(found->second.mode, open_mode::write)))
    {
        found->second.last_use = clock_type::now();
        m_files.lru.splice(m_files.lru.end(), m_files.lru, found->second.lru);
        ++m_hits;
        return found->second.file;
    }

    if (found == m_files.by_key.end())
    {
        // An open in progress is joined only if its mode covers the request: a reader may wait for
        // a write open, but a writer may not wait for a read-only one.
        auto const in_progress = std::find_if(m_opening.begin(), m_opening.end(), [&](opening const* o) {
            return o->key == key && (!want_write || has(o->mode, open_mode::write));
        });
        if (in_progress != m_opening.end())
        {
            ++m_thread_stalls;
            // The waiter lives on this thread's stack and the opener keeps a pointer to it, so
            // this thread must not leave before done is set.
            waiter w;
            (*in_progress)->waiters.push_back(&w);
            w.cond.wait(lock, [&] { return w.done; });
            if (w.error) throw w.error;
            return w.file;
        }
    }

    // With a limit of 40, a pool holding 39 entries gives one up here and is back at 39 once the
    // new file is in.
    if (static_cast<int>(m_files.by_key.size()) >= m_size_limit - 1) evicted = remove_oldest();
    ++m_misses;
    // This too is on the stack, so both the failure and the success path go through
    // notify_waiters, which takes the pointer out of m_opening.
    opening self{key, mode, {}};
    m_opening.push_back(&self);
    lock.unlock();

    std::shared_ptr<file_type> opened;
    try
    {
        error_code ec;
        auto const path = files.file_path(file, save_path, ec);
        if (ec) throw storage_error(ec, operation_t::file_open);
        opened = file_pool_detail::make_file<Entry>(path, files.file_size(file), mode, open_unmap_lock);
    }
    catch (...)
    {
        // Waiters carry a storage_error, so one is made for them: a system_error keeps its code,
        // and other exceptions become no_memory. This thread rethrows what it caught.
        storage_error error;
        try
        {
            throw;
        }
        catch (storage_error const& e)
        {
            error = e;
        }
        catch (std::system_error const& e)
        {
            error = storage_error(error_code(e.code()), file, operation_t::file_open);
        }
        catch (...)
        {
            error = storage_error(errors::make_error_code(errors::no_memory), file, operation_t::file_open);
        }
        lock.lock();
        notify_waiters(self, nullptr, error);
        lock.unlock();
        throw;
    }

    lock.lock();
    auto const now = clock_type::now();
    // The map may have changed while the mutex was free, so the earlier find result is not used
    // again. No insertion means that a read-only entry was there from the start or that another
    // thread added one meanwhile.
    auto [it, inserted] = m_files.by_key.try_emplace(key);
    if (inserted)
    {
        it->second = entry{std::move(opened), now, mode, m_files.lru.insert(m_files.lru.end(), key)};
    }
    else
    {
        if (want_write && !has(it->second.mode, open_mode::write))
        {
            ++m_races;
            replaced = std::exchange(it->second.file, std::move(opened));
            it->second.last_use = now;
            it->second.mode = mode;
        }
        m_files.lru.splice(m_files.lru.end(), m_files.lru, it->second.lru);
    }
    // Copied under the mutex, as the entry may be evicted as soon as the mutex is free.
    auto result = it->second.file;
    notify_waiters(self, result, storage_error());
    lock.unlock();
    // Losing a race without replacing anything leaves our file here, closed after the unlock.
    opened.reset();
    return result;
}

// Needs m_mutex held, for the notify too: a waiter that sees done returns and destroys its
// condition variable, so it must not get going before this loop has finished with it.
template <typename Entry>
void file_pool_impl<Entry>::notify_waiters(opening& o, std::shared_ptr<file_type> const& file,
                                           storage_error const& error)
{
    m_opening.erase(std::find(m_opening.begin(), m_opening.end(), &o));
    for (waiter* w : o.waiters)
    {
        w->file = file;
        w->error = error;
        w->done = true;
        w->cond.notify_all();
    }
}

// Needs m_mutex held. The file is handed back and not closed here, so that the caller can drop it
// after unlocking. An empty pool gives nullptr.
template <typename Entry>
std::shared_ptr<typename Entry::file_type> file_pool_impl<Entry>::remove_oldest()
{
    if (m_files.lru.empty()) return nullptr;
    auto const found = m_files.by_key.find(m_files.lru.front());
    auto file = std::move(found->second.file);
    m_files.lru.pop_front();
    m_files.by_key.erase(found);
    return file;
}

template <typename Entry>
std::vector<open_file_state> file_pool_impl<Entry>::get_status(storage_index_t storage) const
{
    std::vector<open_file_state> result;
    std::lock_guard lock(m_mutex);
    // Keys sort by storage first, so one storage's entries lie next to each other.
    auto it = m_files.by_key.lower_bound(key_type{storage, file_index_t(0)});
    for (; it != m_files.by_key.end() && it->first.first == storage; ++it)
    {
        auto const& e = it->second;
        file_open_mode_t mode = has(e.mode, open_mode::write) ? file_open_mode::read_write : file_open_mode::read_only;
        if (has(e.mode, open_mode::no_atime)) mode |= file_open_mode::no_atime;
        if (Entry::mapped(*e.file)) mode |= file_open_mode::mmapped;
        result.push_back(open_file_state{it->first.second, mode, e.last_use});
    }
    return result;
}

template <typename Entry>
void file_pool_impl<Entry>::release()
{
    std::unique_lock lock(m_mutex);
    std::lock_guard closing_lock(m_closing_mutex);
    // The files close under m_closing_mutex alone, which leaves m_mutex free for other callers.
    // m_closing is empty before the swap, because each call clears it before letting go of its
    // mutex.
    std::swap(m_files, m_closing);
    lock.unlock();
    m_closing.by_key.clear();
    m_closing.lru.clear();
}

template <typename Entry>
void file_pool_impl<Entry>::release(storage_index_t storage)
{
    // Outlives the locked block, so the files close after the unlock. One that is still in use
    // elsewhere closes when its last holder drops it.
    std::vector<std::shared_ptr<file_type>> closing;
    {
        std::lock_guard lock(m_mutex);
        auto const first = m_files.by_key.lower_bound(key_type{storage, file_index_t(0)});
        auto last = first;
        for (; last != m_files.by_key.end() && last->first.first == storage; ++last)
        {
            closing.push_back(std::move(last->second.file));
            m_files.lru.erase(last->second.lru);
        }
        m_files.by_key.erase(first, last);
    }
}

template <typename Entry>
void file_pool_impl<Entry>::release(storage_index_t storage, file_index_t file)
{
    std::shared_ptr<file_type> closing;
    std::lock_guard lock(m_mutex);
    auto const found = m_files.by_key.find(key_type{storage, file});
    if (found == m_files.by_key.end()) return;
    closing = std::move(found->second.file);
    m_files.lru.erase(found->second.lru);
    m_files.by_key.erase(found);
    // The lock guard goes before closing: the file closes outside the mutex.
}

template <typename Entry>
void file_pool_impl<Entry>::resize(int size_limit)
{
    // Destroyed after the guard. Going from 40 to 10 with 25 entries closes the 15 least recently
    // used; a limit of 0 empties the pool.
    std::vector<std::shared_ptr<file_type>> closing;
    std::lock_guard lock(m_mutex);
    size_limit = std::max(size_limit, 0);
    if (size_limit == m_size_limit) return;
    m_size_limit = size_limit;
    while (static_cast<int>(m_files.by_key.size()) > m_size_limit) closing.push_back(remove_oldest());
}

template <typename Entry>
void file_pool_impl<Entry>::close_oldest()
{
    std::shared_ptr<file_type> closing;
    std::lock_guard lock(m_mutex);
    closing = remove_oldest();
}

template <typename Entry>
file_pool_stats file_pool_impl<Entry>::stats() const
{
    std::lock_guard lock(m_mutex);
    return {m_hits, m_misses, m_thread_stalls, m_races, static_cast<int>(m_files.by_key.size())};
}

} // namespace quillon::aux
