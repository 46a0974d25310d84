// A torrent's storage, which the network thread assigns and releases while a host thread may ask the
// disk for the storage's open files.
#pragma once

#include <mutex>
#include <vector>

#include "quillon/disk_interface.hpp"

namespace quillon::aux {

class guarded_storage
{
public:
    // Network thread only: the only writer, so its own reads need no lock.
    void assign(storage_holder storage);
    void reset() noexcept;
    explicit operator bool() const noexcept { return bool(m_storage); }
    storage_index_t index() const noexcept { return m_storage.index(); }

    // Any thread. The lock keeps the index from being released, and handed to another torrent,
    // while the disk reads it.
    std::vector<open_file_state> open_files(disk_interface& disk) const;

private:
    mutable std::mutex m_mutex;
    storage_holder m_storage;
};

} // namespace quillon::aux
