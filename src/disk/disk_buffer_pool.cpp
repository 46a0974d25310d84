// Allocating and counting disk buffers, and keeping a few given back for reuse.
#include "quillon/aux/disk_buffer_pool.hpp"

#include <algorithm>
#include <cstdlib>

namespace quillon::aux {

disk_buffer_pool::disk_buffer_pool()
{
    // Reserved up front so that giving a buffer back never allocates.
    m_kept.reserve(max_kept);
}

disk_buffer_pool::~disk_buffer_pool()
{
    for (char* buffer : m_kept) std::free(buffer);
}

char* disk_buffer_pool::allocate_buffer(char const*) noexcept
{
    std::lock_guard lock(m_mutex);
    char* buffer = nullptr;
    if (!m_kept.empty())
    {
        buffer = m_kept.back();
        m_kept.pop_back();
    }
    else
        buffer = static_cast<char*>(std::malloc(default_block_size));
    if (buffer != nullptr) ++m_in_use;
    return buffer;
}

void disk_buffer_pool::give_back(char* buffer) noexcept
{
    if (m_kept.size() < max_kept)
        m_kept.push_back(buffer);
    else
        std::free(buffer);
}

void disk_buffer_pool::free_buffer(char* buffer)
{
    std::lock_guard lock(m_mutex);
    give_back(buffer);
    --m_in_use;
}

void disk_buffer_pool::free_buffers(std::span<char*> buffers)
{
    // Freeing in address order is kinder to the heap; sort before taking the lock.
    std::sort(buffers.begin(), buffers.end());
    std::lock_guard lock(m_mutex);
    for (char* buffer : buffers) give_back(buffer);
    m_in_use -= static_cast<int>(buffers.size());
}

int disk_buffer_pool::in_use() const
{
    std::lock_guard lock(m_mutex);
    return m_in_use;
}

} // namespace quillon::aux
