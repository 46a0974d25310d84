// A torrent's storage, released under the lock that a host thread's query of its open files holds.
#include "quillon/aux/guarded_storage.hpp"

namespace quillon::aux {

void guarded_storage::assign(storage_holder storage)
{
    std::lock_guard const lock(m_mutex);
    m_storage = std::move(storage);
}

void guarded_storage::reset() noexcept
{
    std::lock_guard const lock(m_mutex);
    m_storage.reset();
}

std::vector<open_file_state> guarded_storage::open_files(disk_interface& disk) const
{
    std::lock_guard const lock(m_mutex);
    if (!m_storage) return {};
    return disk.get_status(m_storage.index());
}

} // namespace quillon::aux
