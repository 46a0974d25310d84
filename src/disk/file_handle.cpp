// Opening files and moving bytes at explicit offsets, over open(2), pread, pwrite and pwritev.
#include "quillon/aux/file_handle.hpp"

#include "quillon/aux/last_error.hpp"
#include "quillon/aux/path.hpp"
#include "quillon/storage_error.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quillon::aux {

namespace {

// Owns a POSIX descriptor and moves whole buffers at explicit offsets, leaving the descriptor's
// own file position unused. Opening throws storage_error, while the transfer functions take a raw
// descriptor and report failure as -1 with ec set. Each transfer first asks the fault injector, if
// one is installed, and then loops until its buffers are used up, because one system call may move
// fewer bytes than asked.
[[noreturn]] void throw_last_error(operation_t op) { throw storage_error(last_error(), op); }

error_code file_too_short() { return errors::make_error_code(errors::file_too_short); }

} // namespace

file_handle::file_handle(std::string_view path, std::int64_t size, open_mode_t mode) : m_mode(mode)
{
    // Keeps the descriptor from leaking into programs started with exec.
    int flags = O_CLOEXEC;
    // Writing still opens for reading too, which a shared writable mapping of the file needs.
    flags |= has(mode, open_mode::write) ? O_RDWR | O_CREAT : O_RDONLY;
    if (has(mode, open_mode::no_cache)) flags |= O_DSYNC;
    // The umask applies on top.
    mode_t const permissions = has(mode, open_mode::executable) ? 0777 : 0666;
    auto const native = to_native_long_path(path);
    // A signal can interrupt open before it yields a descriptor, so that case is retried rather
    // than reported.
    do {
        m_fd = ::open(native.c_str(), flags, permissions);
    } while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0) throw_last_error(operation_t::file_open);

    if (has(mode, open_mode::sequential_access)) ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    if (has(mode, open_mode::preallocate) && has(mode, open_mode::allow_set_file_valid_data)
        && !has(mode, open_mode::sparse))
    {
        // The exact size, cutting a longer file; then reserve the blocks where the file system can.
        if (::ftruncate(m_fd, size) != 0)
        {
            // The error is saved first because close may overwrite errno. The explicit close is
            // needed because a throwing constructor does not run the destructor.
            auto const ec = last_error();
            close();
            throw storage_error(ec, operation_t::file_truncate);
        }
        // fallocate rejects a length of zero, so an empty file skips it.
        if (size > 0) ::fallocate(m_fd, 0, 0, size);
    }
}

// The source is left with -1, which close treats as nothing to do, so the descriptor has one
// owner.
file_handle::file_handle(file_handle&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_mode(other.m_mode) {}

file_handle& file_handle::operator=(file_handle&& other) noexcept
{
    // Without this test a self-move would close the very descriptor it is meant to keep.
    if (&other == this) return *this;
    close();
    m_fd = std::exchange(other.m_fd, -1);
    m_mode = other.m_mode;
    return *this;
}

void file_handle::close() noexcept
{
    if (m_fd < 0) return;
    ::close(std::exchange(m_fd, -1));
}

std::int64_t file_handle::get_size() const
{
    struct stat st
    {};
    if (::fstat(m_fd, &st) != 0) throw_last_error(operation_t::file_stat);
    return st.st_size;
}

namespace {

std::atomic<file_fault_injector*> fault_injector{nullptr};
// Shared by the transfers asking an injector, exclusive for replacing it: an injector is not asked
// any more once it is replaced, so the test that owned it may destroy it.
std::shared_mutex fault_injector_mutex;

// True when an installed injector fails this transfer; the size is only counted then.
template <typename Size>
bool injected_fault(file_fault_injector::transfer what, int fd, std::int64_t offset, Size size, error_code& ec)
{
    // Without an injector, the usual case, no lock is taken.
    if (fault_injector.load(std::memory_order_acquire) == nullptr) return false;
    // The pointer is read again under the lock, since the injector may have been replaced or
    // removed after the unlocked test.
    std::shared_lock lock(fault_injector_mutex);
    auto* const injector = fault_injector.load(std::memory_order_relaxed);
    if (injector == nullptr) return false;
    ec = injector->before(what, fd, offset, size());
    return bool(ec);
}

} // namespace

file_fault_injector* set_file_fault_injector(file_fault_injector* injector) noexcept
{
    // Waits for transfers that are inside the old injector's before call, so the caller gets the
    // old pointer back once they have left it.
    std::unique_lock lock(fault_injector_mutex);
    return fault_injector.exchange(injector, std::memory_order_acq_rel);
}

// Fills the whole buffer or fails; on -1 part of the buffer may already be overwritten. Without an
// injector, success leaves ec untouched, so the caller passes in a clear one.
int pread_all(int fd, std::span<char> buffer, std::int64_t offset, error_code& ec)
{
    if (injected_fault(
            file_fault_injector::transfer::read, fd, offset, [&] { return buffer.size(); }, ec))
        return -1;
    int total = 0;
    while (!buffer.empty())
    {
        auto const got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
        {
            ec = last_error();
            return -1;
        }
        // Zero bytes for a non-empty buffer means the end of the file, which would otherwise loop
        // forever.
        if (got == 0)
        {
            ec = file_too_short();
            return -1;
        }
        buffer = buffer.subspan(static_cast<std::size_t>(got));
        offset += got;
        total += static_cast<int>(got);
    }
    return total;
}

// The counterpart of pread_all: it returns the full size or -1, and after a failure some leading
// bytes may already be in the file.
int pwrite_all(int fd, std::span<char const> buffer, std::int64_t offset, error_code& ec)
{
    if (injected_fault(
            file_fault_injector::transfer::write, fd, offset, [&] { return buffer.size(); }, ec))
        return -1;
    int total = 0;
    while (!buffer.empty())
    {
        auto const put = ::pwrite(fd, buffer.data(), buffer.size(), offset);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0)
        {
            ec = last_error();
            return -1;
        }
        if (put == 0)
        {
            ec = file_too_short();
            return -1;
        }
        buffer = buffer.subspan(static_cast<std::size_t>(put));
        offset += put;
        total += static_cast<int>(put);
    }
    return total;
}

// Writes the buffers back to back from offset, as if they were one. A single buffer takes the
// plain pwrite path, which also asks the injector, so the transfer is announced once either way.
int pwritev_all(int fd, std::span<std::span<char const> const> buffers, std::int64_t offset, error_code& ec)
{
    if (buffers.size() == 1) return pwrite_all(fd, buffers.front(), offset, ec);
    auto const total_size = [&] {
        std::size_t size = 0;
        for (auto const& b : buffers) size += b.size();
        return size;
    };
    if (injected_fault(file_fault_injector::transfer::write, fd, offset, total_size, ec)) return -1;
    // Up to this many buffers go to the kernel in one call; a partial write resumes mid-buffer.
    constexpr std::size_t batch = 64;
    std::array<iovec, batch> vec;
    int total = 0;
    std::size_t first = 0;
    std::size_t skip = 0; // bytes of buffers[first] already written
    while (first < buffers.size())
    {
        std::size_t const count = std::min(batch, buffers.size() - first);
        for (std::size_t i = 0; i < count; ++i)
        {
            auto const b = buffers[first + i];
            vec[i] = iovec{const_cast<char*>(b.data()), b.size()};
        }
        // Only the first buffer of a batch can be partly written. The vector is rebuilt from the
        // buffers on each pass, so skip is applied afresh, also after an interrupted call.
        vec[0].iov_base = static_cast<char*>(vec[0].iov_base) + skip;
        vec[0].iov_len -= skip;
        auto const put = ::pwritev(fd, vec.data(), static_cast<int>(count), offset);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0)
        {
            ec = last_error();
            return -1;
        }
        if (put == 0)
        {
            // A batch made up of empty buffers rightly writes nothing and is stepped over below;
            // zero bytes with data still pending is an error.
            bool const nothing_left = std::all_of(vec.begin(), vec.begin() + static_cast<std::ptrdiff_t>(count),
                                                  [](iovec const& v) { return v.iov_len == 0; });
            if (!nothing_left)
            {
                ec = file_too_short();
                return -1;
            }
        }
        offset += put;
        total += static_cast<int>(put);
        // Step past the buffers written whole.
        auto left = static_cast<std::size_t>(put) + skip;
        skip = 0;
        std::size_t const end = first + count;
        // For two buffers of 100 bytes and a write of 150, left drops to 50 at the second buffer
        // and becomes skip. The next write of 50 gives left = 50 + 50, which finishes it.
        while (first < end && left >= buffers[first].size())
        {
            left -= buffers[first].size();
            ++first;
        }
        if (first < end) skip = left;
    }
    return total;
}

void sync_file(int fd) noexcept { ::fdatasync(fd); }

} // namespace quillon::aux
