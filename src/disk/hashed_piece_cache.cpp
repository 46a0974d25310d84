// Keeping hashed pieces for the reads that follow.
#include "quillon/aux/hashed_piece_cache.hpp"

#include "quillon/aux/disk_buffer_pool.hpp"

#include <algorithm>
#include <cstring>

namespace quillon::aux {

// Keeps recently hashed pieces in memory under a byte limit so that later reads can skip the disk.
// Inserting takes ownership of the data, replaces an older copy of the same piece and evicts from
// the front, the oldest insertion first. An atomic entry count lets lookups and drops return
// without the mutex when the cache is empty.
void hashed_piece_cache::insert(storage_index_t storage, piece_index_t piece, std::unique_ptr<char[]> data, int size)
{
    if (size <= 0 || size > max_bytes) return;
    std::lock_guard lock(m_mutex);
    auto const same = [&](entry const& e) { return e.storage == storage && e.piece == piece; };
    drop_if(same);
    // Ends because size is at most max_bytes, and an empty cache holds zero bytes.
    while (m_bytes + size > max_bytes)
    {
        m_bytes -= m_entries.front().size;
        m_entries.pop_front();
    }
    m_entries.push_back({storage, piece, std::move(data), size});
    m_bytes += size;
    m_count.store(static_cast<int>(m_entries.size()));
}

bool hashed_piece_cache::read(storage_index_t storage, piece_index_t piece, int offset, int length,
                              disk_buffer_pool& pool, disk_buffer_holder& out)
{
    if (m_count.load() == 0) return false;
    std::lock_guard lock(m_mutex);
    auto const it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [&](entry const& e) { return e.storage == storage && e.piece == piece; });
    // Subtracting the offset avoids the overflow that offset + length could cause.
    if (it == m_entries.end() || offset < 0 || length > it->size - offset) return false;
    char* const buf = pool.allocate_buffer("send buffer");
    // True with out untouched means that the piece was found but no buffer could be had.
    if (buf == nullptr) return true;
    out = disk_buffer_holder(pool, buf);
    // Copied under the lock, since an insert on another thread could evict the entry.
    std::memcpy(buf, it->data.get() + offset, static_cast<std::size_t>(length));
    return true;
}

void hashed_piece_cache::drop_piece(storage_index_t storage, piece_index_t piece)
{
    if (m_count.load() == 0) return;
    std::lock_guard lock(m_mutex);
    drop_if([&](entry const& e) { return e.storage == storage && e.piece == piece; });
}

void hashed_piece_cache::drop_storage(storage_index_t storage)
{
    if (m_count.load() == 0) return;
    std::lock_guard lock(m_mutex);
    drop_if([&](entry const& e) { return e.storage == storage; });
}

// The caller must hold the mutex; the byte total and the atomic count are brought up to date here.
template <typename Pred>
void hashed_piece_cache::drop_if(Pred pred)
{
    for (auto it = m_entries.begin(); it != m_entries.end();)
    {
        if (!pred(*it))
        {
            ++it;
            continue;
        }
        m_bytes -= it->size;
        it = m_entries.erase(it);
    }
    m_count.store(static_cast<int>(m_entries.size()));
}

} // namespace quillon::aux
