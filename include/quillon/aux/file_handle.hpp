// One open file, and positioned reads and writes on it. Every transfer names its own offset, so
// one handle serves several disk threads at once.
#pragma once

#include "quillon/aux/open_mode.hpp"
#include "quillon/error_code.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace quillon::aux {

class file_handle
{
public:
    file_handle() noexcept = default;
    // Opens path; size is the file's full size, used only to preallocate. Throws storage_error
    // (file_open, or file_truncate when preallocation fails) without a file index.
    file_handle(std::string_view path, std::int64_t size, open_mode_t mode);
    file_handle(file_handle&& other) noexcept;
    file_handle& operator=(file_handle&& other) noexcept;
    file_handle(file_handle const&) = delete;
    file_handle& operator=(file_handle const&) = delete;
    ~file_handle() { close(); }

    void close() noexcept;
    // Throws storage_error with file_stat.
    std::int64_t get_size() const;
    int fd() const noexcept { return m_fd; }
    bool is_open() const noexcept { return m_fd >= 0; }
    open_mode_t mode() const noexcept { return m_mode; }

private:
    int m_fd = -1;
    open_mode_t m_mode;
};

// Each returns the bytes transferred, or -1 with ec set. Running out of file, or a transfer of
// nothing, is "file too short", also after part of the buffer was done.
int pread_all(int fd, std::span<char> buffer, std::int64_t offset, error_code& ec);
int pwrite_all(int fd, std::span<char const> buffer, std::int64_t offset, error_code& ec);
// The buffers back to back from offset.
int pwritev_all(int fd, std::span<std::span<char const> const> buffers, std::int64_t offset, error_code& ec);
// Data to the device; the result is not looked at.
void sync_file(int fd) noexcept;

// A hook for tests to make the file layer fail: asked before every positional transfer above, an
// error it returns fails that transfer as the system's own error would.
class file_fault_injector
{
public:
    enum class transfer
    {
        read,
        write,
    };
    virtual ~file_fault_injector() = default;
    virtual error_code before(transfer what, int fd, std::int64_t offset, std::size_t size) = 0;
};

// Installs the process's injector (null removes it) and returns the one it replaces, once no
// transfer is still asking that one.
file_fault_injector* set_file_fault_injector(file_fault_injector* injector) noexcept;

} // namespace quillon::aux
