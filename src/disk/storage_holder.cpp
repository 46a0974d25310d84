// A torrent's hold on its storage in a back end.
#include "quillon/disk_interface.hpp"

#include <utility>

namespace quillon {

storage_holder::storage_holder(storage_holder&& other) noexcept
    : m_disk(std::exchange(other.m_disk, nullptr)), m_index(other.m_index)
{}

storage_holder& storage_holder::operator=(storage_holder&& other) noexcept
{
    if (&other == this) return *this;
    reset();
    m_disk = std::exchange(other.m_disk, nullptr);
    m_index = other.m_index;
    return *this;
}

void storage_holder::reset() noexcept
{
    if (m_disk == nullptr) return;
    std::exchange(m_disk, nullptr)->remove_torrent(m_index);
}

} // namespace quillon
