// Mapping whole files with mmap(MAP_SHARED), writing back with msync.
#include "quillon/aux/file_mapping.hpp"

#include "quillon/aux/last_error.hpp"
#include "quillon/storage_error.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace quillon::aux {

// Opens a view over a file's bytes and owns both the mapping and the file handle. A writable file
// is first grown to the wanted size, since touching mapped pages beyond the end of the file raises
// SIGBUS. Closing starts the write-back and then unmaps under the lock that file_view_entry::open
// holds while opening.
file_mapping::file_mapping(file_handle file, open_mode_t mode, std::int64_t max_size,
                           std::shared_ptr<std::mutex> open_unmap_lock)
    : m_open_unmap_lock(std::move(open_unmap_lock))
{
    bool const writable = has(mode, open_mode::write);
    std::int64_t const file_size = file.get_size();
    // A read-only view cannot grow the file, so it stops at the file's present end.
    m_size = writable ? max_size : std::min(max_size, file_size);
    m_file = std::move(file);
    if (writable && file_size < m_size && ::ftruncate(m_file.fd(), m_size) != 0)
        throw std::system_error(errno, std::generic_category());
    // mmap rejects a zero length. Without a mapping, close and flush_range do nothing.
    if (has(mode, open_mode::no_mmap) || m_size <= 0) return;
    int const protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
    void* const view = ::mmap(nullptr, static_cast<std::size_t>(m_size), protection, MAP_SHARED, m_file.fd(), 0);
    if (view == MAP_FAILED) throw storage_error(last_error(), operation_t::file_mmap);
    m_mapping = static_cast<char*>(view);
}

file_mapping::~file_mapping() { close(); }

void file_mapping::close()
{
    if (m_mapping == nullptr) return;
    // Starts the write-back, as FlushViewOfFile does, without waiting for the device.
    ::msync(m_mapping, static_cast<std::size_t>(m_size), MS_ASYNC);
    std::unique_lock<std::mutex> lock;
    if (m_open_unmap_lock) lock = std::unique_lock(*m_open_unmap_lock);
    ::munmap(std::exchange(m_mapping, nullptr), static_cast<std::size_t>(m_size));
}

void file_mapping::flush_range(char const* start, std::int64_t length)
{
    if (m_mapping == nullptr || length <= 0) return;
    // msync wants a page-aligned start.
    auto const page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, a start of 5000 rounds down to 4096; a length of 100 then syncs 4096
    // to 5100.
    auto const begin = reinterpret_cast<std::uintptr_t>(start) & ~(page - 1);
    auto const end = reinterpret_cast<std::uintptr_t>(start) + static_cast<std::uintptr_t>(length);
    ::msync(reinterpret_cast<void*>(begin), end - begin, MS_SYNC);
}

} // namespace quillon::aux
