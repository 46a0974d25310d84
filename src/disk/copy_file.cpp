// A plain byte-for-byte file copy.
#include "quillon/aux/copy_file.hpp"

#include "quillon/aux/path.hpp"

#include <cerrno>
#include <memory>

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

error_code last_error() noexcept { return error_code(errno, boost::system::generic_category()); }

// Writes all of buffer; false with errno set on failure.
bool write_all(int fd, char const* buffer, std::size_t size) noexcept
{
    while (size > 0)
    {
        auto const written = ::write(fd, buffer, size);
        if (written < 0)
        {
            if (errno == EINTR) continue;
            return false;
        }
        buffer += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

void copy_file(std::string_view from, std::string_view to, storage_error& se)
{
    se = storage_error();
    file_descriptor const source(::open(to_native_long_path(from).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status
    {};
    if (source.fd < 0 || ::fstat(source.fd, &status) != 0)
    {
        se = storage_error(last_error(), operation_t::file_stat);
        return;
    }
    file_descriptor const target(
        ::open(to_native_long_path(to).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, status.st_mode & 07777));
    if (target.fd < 0)
    {
        se = storage_error(last_error(), operation_t::file_copy);
        return;
    }
    constexpr std::size_t buffer_size = 64 * 1024;
    auto const buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
    for (;;)
    {
        auto const got = ::read(source.fd, buffer.get(), buffer_size);
        if (got == 0) return;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 || !write_all(target.fd, buffer.get(), static_cast<std::size_t>(got)))
        {
            se = storage_error(last_error(), operation_t::file_copy);
            return;
        }
    }
}

} // namespace quillon::aux
