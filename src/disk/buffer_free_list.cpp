// Collecting buffers so that giving them back takes the pool's lock once.
#include "quillon/aux/buffer_free_list.hpp"

#include <new>
#include <utility>

namespace quillon::aux {

buffer_free_list::~buffer_free_list()
{
    if (m_allocator != nullptr) m_allocator->free_buffers(m_buffers);
}

void buffer_free_list::push(char*& buf) noexcept
{
    if (buf == nullptr) return;
    char* const buffer = std::exchange(buf, nullptr);
    try
    {
        m_buffers.push_back(buffer);
    }
    catch (std::bad_alloc const&)
    {
        if (m_allocator != nullptr) m_allocator->free_buffer(buffer);
    }
}

} // namespace quillon::aux
