// Copying one file: copy_file_range for whole files, range by range for sparse ones so that
// their holes stay holes.
#include "quillon/aux/copy_file.hpp"

#include "quillon/aux/last_error.hpp"
#include "quillon/aux/path.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon::aux {

namespace {

struct file_descriptor
{
    explicit file_descriptor(int f) noexcept : fd(f) {}
    file_descriptor(file_descriptor const&) = delete;
    file_descriptor& operator=(file_descriptor const&) = delete;
    ~file_descriptor()
    {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

// Writes all of buffer at offset; false with errno set on failure.
bool pwrite_whole(int fd, char const* buffer, std::size_t size, off_t offset) noexcept
{
    while (size > 0)
    {
        auto const written = ::pwrite(fd, buffer, size, offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        buffer += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

// Copies [offset, offset + length) through a buffer, at the same offsets.
void copy_range_by_hand(int from, int to, off_t offset, off_t length, storage_error& se)
{
    std::array<char, 16384> buffer;
    while (length > 0)
    {
        auto const want = static_cast<std::size_t>(std::min<off_t>(length, buffer.size()));
        auto const got = ::pread(from, buffer.data(), want, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) return;
        if (got < 0)
        {
            se = storage_error(last_error(), operation_t::file_read);
            return;
        }
        if (!pwrite_whole(to, buffer.data(), static_cast<std::size_t>(got), offset))
        {
            se = storage_error(last_error(), operation_t::file_write);
            return;
        }
        offset += got;
        length -= got;
    }
}

// The kernel copies in place (or shares blocks); a file system pair it cannot serve is copied by hand.
void copy_range(int from, int to, off_t offset, off_t length, storage_error& se)
{
    off_t in = offset;
    off_t out = offset;
    while (length > 0)
    {
        auto const copied = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(length), 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL))
            return copy_range_by_hand(from, to, in, length, se);
        if (copied < 0)
        {
            se = storage_error(last_error(), operation_t::file_copy);
            return;
        }
        // The source ended early (it shrank meanwhile): what is left is not there.
        if (copied == 0) return;
        length -= copied;
    }
}

// Copies the allocated ranges only, found with SEEK_DATA and SEEK_HOLE.
void copy_allocated_ranges(int from, int to, off_t size, storage_error& se)
{
    off_t position = 0;
    while (!se && position < size)
    {
        off_t const data = ::lseek(from, position, SEEK_DATA);
        if (data < 0)
        {
            // ENXIO: nothing but hole from here on.
            if (errno != ENXIO) se = storage_error(last_error(), operation_t::iocontrol);
            return;
        }
        off_t const hole = ::lseek(from, data, SEEK_HOLE);
        if (hole < 0)
        {
            se = storage_error(last_error(), operation_t::iocontrol);
            return;
        }
        copy_range(from, to, data, hole - data, se);
        position = hole;
    }
}

void copy_whole_file(std::string_view from, std::string_view to, storage_error& se)
{
    file_descriptor const source(::open(to_native_long_path(from).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status
    {};
    if (source.fd < 0 || ::fstat(source.fd, &status) != 0)
    {
        se = storage_error(last_error(), operation_t::file_stat);
        return;
    }
    // A directory or device would leave an empty or endless "copy" behind.
    if (!S_ISREG(status.st_mode))
    {
        auto const refusal =
            S_ISDIR(status.st_mode) ? boost::system::errc::is_a_directory : boost::system::errc::invalid_argument;
        se = storage_error(make_error_code(refusal), operation_t::file_copy);
        return;
    }
    bool const sparse = status.st_blocks * 512 < status.st_size;
    auto const failed_open = sparse ? operation_t::file_open : operation_t::file_copy;
    file_descriptor const target(
        ::open(to_native_long_path(to).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, status.st_mode & 0777));
    struct stat target_status
    {};
    if (target.fd < 0 || ::fstat(target.fd, &target_status) != 0)
    {
        se = storage_error(last_error(), failed_open);
        return;
    }
    // The same file under another name: emptying it would lose it.
    if (target_status.st_dev == status.st_dev && target_status.st_ino == status.st_ino) return;
    // An existing destination is emptied first, so that none of its bytes survive in our holes.
    if (::ftruncate(target.fd, 0) != 0)
    {
        se = storage_error(last_error(), failed_open);
        return;
    }
    ::posix_fadvise(source.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (!sparse)
    {
        copy_range(source.fd, target.fd, 0, status.st_size, se);
        return;
    }
    copy_allocated_ranges(source.fd, target.fd, status.st_size, se);
    // A source that ends in a hole keeps its size in the copy.
    if (!se && ::ftruncate(target.fd, status.st_size) != 0) se = storage_error(last_error(), operation_t::file_write);
}

} // namespace

void copy_file(std::string_view from, std::string_view to, storage_error& se)
{
    storage_error result;
    copy_whole_file(from, to, result);
    se.ec = result.ec;
    se.operation = result.operation;
}

} // namespace quillon::aux
