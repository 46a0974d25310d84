// Allocating and counting disk buffers.
#include "quillon/aux/disk_buffer_pool.hpp"

#include <algorithm>
#include <cstdlib>

namespace quillon::aux {

char* disk_buffer_pool::allocate_buffer(char const*) noexcept
{
    std::lock_guard lock(m_mutex);
    auto* const buffer = static_cast<char*>(std::malloc(default_block_size));
    if (buffer != nullptr) ++m_in_use;
    return buffer;
}

void disk_buffer_pool::free_buffer(char* buffer)
{
    std::lock_guard lock(m_mutex);
    std::free(buffer);
    --m_in_use;
}

void disk_buffer_pool::free_buffers(std::span<char*> buffers)
{
    // Freeing in address order is kinder to the heap; sort before taking the lock.
    std::sort(buffers.begin(), buffers.end());
    std::lock_guard lock(m_mutex);
    for (char* buffer : buffers) std::free(buffer);
    m_in_use -= static_cast<int>(buffers.size());
}

int disk_buffer_pool::in_use() const
{
    std::lock_guard lock(m_mutex);
    return m_in_use;
}

} // namespace quillon::aux
