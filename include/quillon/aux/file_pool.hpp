// The bounded cache of open files one back end shares among its storages. Files are opened and
// closed outside the pool's mutex; two threads that want one file at once open it once.
#pragma once

#include "quillon/aux/file_handle.hpp"
#include "quillon/aux/file_mapping.hpp"
#include "quillon/aux/filenames.hpp"
#include "quillon/disk_interface.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::aux {

// Entries of the positional back end's pool: plain handles.
struct file_handle_entry
{
    using file_type = file_handle;
    static std::shared_ptr<file_handle> open(std::string const& path, std::int64_t size, open_mode_t mode,
                                             std::shared_ptr<std::mutex> const& open_unmap_lock);
    static bool mapped(file_handle const&) noexcept { return false; }
};

// Entries of the memory-mapped back end's pool: mappings, made under the storage's per-file lock.
struct file_view_entry
{
    using file_type = file_mapping;
    static std::shared_ptr<file_mapping> open(std::string const& path, std::int64_t size, open_mode_t mode,
                                              std::shared_ptr<std::mutex> const& open_unmap_lock);
    static bool mapped(file_mapping const& m) noexcept { return m.has_view(); }
};

struct file_pool_stats
{
    std::int64_t hits = 0;
    std::int64_t misses = 0;
    std::int64_t thread_stalls = 0;
    std::int64_t races = 0;
    int size = 0;
};

template <typename Entry>
class file_pool_impl
{
public:
    using file_type = typename Entry::file_type;

    // A negative limit, which a settings pack may carry to a back end of the host's, acts as 0.
    explicit file_pool_impl(int size_limit) : m_size_limit(std::max(size_limit, 0)) {}
    file_pool_impl(file_pool_impl const&) = delete;
    file_pool_impl& operator=(file_pool_impl const&) = delete;

    // The open file of (storage, file), opened when it is not; a write open of a read-only entry
    // opens the file again. Throws storage_error; its file index is left for the storage to set.
    std::shared_ptr<file_type> open_file(storage_index_t storage, std::string_view save_path, file_index_t file,
                                         filenames const& files, open_mode_t mode,
                                         std::shared_ptr<std::mutex> const& open_unmap_lock = nullptr);

    std::vector<open_file_state> get_status(storage_index_t storage) const;
    void release();
    void release(storage_index_t storage);
    void release(storage_index_t storage, file_index_t file);
    void resize(int size_limit);
    void close_oldest();
    file_pool_stats stats() const;

private:
    using key_type = std::pair<storage_index_t, file_index_t>;

    struct entry
    {
        std::shared_ptr<file_type> file;
        time_point last_use;
        open_mode_t mode;
        // Its place in the recency order.
        typename std::list<key_type>::iterator lru;
    };

    struct container
    {
        std::map<key_type, entry> by_key;
        // Front: least recently used.
        std::list<key_type> lru;
    };

    struct waiter
    {
        std::condition_variable cond;
        std::shared_ptr<file_type> file;
        storage_error error;
        bool done = false;
    };

    struct opening
    {
        key_type key;
        open_mode_t mode;
        std::vector<waiter*> waiters;
    };

    // Mutex held. The evicted file, for the caller to drop after unlocking.
    std::shared_ptr<file_type> remove_oldest();
    void notify_waiters(opening& o, std::shared_ptr<file_type> const& file, storage_error const& error);

    int m_size_limit;
    container m_files;
    std::vector<opening*> m_opening;
    std::int64_t m_hits = 0;
    std::int64_t m_misses = 0;
    std::int64_t m_thread_stalls = 0;
    std::int64_t m_races = 0;
    mutable std::mutex m_mutex;
    // release() closes everything here, outside the main mutex.
    container m_closing;
    std::mutex m_closing_mutex;
};

using file_pool = file_pool_impl<file_handle_entry>;
using file_view_pool = file_pool_impl<file_view_entry>;

extern template class file_pool_impl<file_handle_entry>;
extern template class file_pool_impl<file_view_entry>;

} // namespace quillon::aux
