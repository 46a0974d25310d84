// Reading a whole file into memory, bounded by a size limit.
#include "quillon/aux/load_file.hpp"

#include "quillon/aux/last_error.hpp"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon::aux {
namespace {

// Closes the descriptor on every path out.
struct closing_fd
{
    int fd;
    ~closing_fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

void load_file(std::string const& filename, std::vector<char>& buffer, error_code& ec, int limit)
{
    ec.clear();
    closing_fd const file{::open(filename.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
    {
        ec = last_error();
        return;
    }

    // The size in 64 bits, so that no file is too large to be refused.
    struct stat status
    {};
    if (::fstat(file.fd, &status) != 0)
    {
        ec = last_error();
        return;
    }
    std::int64_t const size = status.st_size;
    if (size < 0 || size > std::int64_t(limit))
    {
        ec = errors::make_error_code(errors::metadata_too_large);
        return;
    }

    buffer.resize(static_cast<std::size_t>(size));
    std::size_t filled = 0;
    while (filled < buffer.size())
    {
        ssize_t const got = ::read(file.fd, buffer.data() + filled, buffer.size() - filled);
        if (got < 0)
        {
            if (errno == EINTR) continue;
            ec = last_error();
            return;
        }
        // The file shrank since fstat: keep what there was.
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    buffer.resize(filled);
}

} // namespace quillon::aux
