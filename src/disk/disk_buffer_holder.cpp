// Handing one disk buffer around and back to its allocator.
#include "quillon/disk_buffer_holder.hpp"

#include <utility>

namespace quillon {

disk_buffer_holder::disk_buffer_holder(disk_buffer_holder&& other) noexcept
    : m_allocator(other.m_allocator), m_buffer(std::exchange(other.m_buffer, nullptr))
{}

disk_buffer_holder& disk_buffer_holder::operator=(disk_buffer_holder&& other) noexcept
{
    if (&other == this) return *this;
    auto* const old_allocator = m_allocator;
    auto* const old_buffer = m_buffer;
    m_allocator = other.m_allocator;
    m_buffer = std::exchange(other.m_buffer, nullptr);
    // The old buffer goes back where it came from, not to the allocator just taken over.
    if (old_buffer != nullptr) old_allocator->free_buffer(old_buffer);
    return *this;
}

void disk_buffer_holder::reset() noexcept
{
    if (m_buffer == nullptr) return;
    m_allocator->free_buffer(std::exchange(m_buffer, nullptr));
}

char* disk_buffer_holder::release() noexcept
{
    m_allocator = nullptr;
    return std::exchange(m_buffer, nullptr);
}

} // namespace quillon
