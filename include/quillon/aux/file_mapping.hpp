// A memory mapping of one whole file. The view is unmapped under a mutex its creator hands in,
// so that a file is never mapped and unmapped at once.
#pragma once

#include "quillon/aux/file_handle.hpp"

#include <cstdint>
#include <memory>
#include <mutex>

namespace quillon::aux {

class file_mapping : public std::enable_shared_from_this<file_mapping>
{
public:
    // Takes the file over. Read-only, the size is the smaller of max_size and the file's size;
    // writable, it is max_size and a shorter file grows to it. An empty file or no_mmap maps no
    // view. Throws storage_error (file_stat, file_mmap), or system_error when the file cannot grow.
    file_mapping(file_handle file, open_mode_t mode, std::int64_t max_size,
                 std::shared_ptr<std::mutex> open_unmap_lock);
    file_mapping(file_mapping const&) = delete;
    file_mapping& operator=(file_mapping const&) = delete;
    ~file_mapping();

    // Flushes and unmaps the view.
    void close();
    // Writes a range of the view back to the file.
    void flush_range(char const* start, std::int64_t length);

    char* data() const noexcept { return m_mapping; }
    std::int64_t size() const noexcept { return m_size; }
    bool has_view() const noexcept { return m_mapping != nullptr; }
    // For positioned reads and writes where there is no view, or where writes bypass it.
    int fd() const noexcept { return m_file.fd(); }

private:
    std::int64_t m_size = 0;
    file_handle m_file;
    std::shared_ptr<std::mutex> m_open_unmap_lock;
    char* m_mapping = nullptr;
};

} // namespace quillon::aux
