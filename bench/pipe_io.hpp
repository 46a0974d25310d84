// Whole reads and writes on the pipes that drive a bench's child process.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <stdexcept>

namespace quillon::bench {

inline void write_all(int fd, void const* data, std::size_t size)
{
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) throw std::runtime_error("pipe write failed");
}

inline void read_all(int fd, void* data, std::size_t size)
{
    if (::read(fd, data, size) != static_cast<ssize_t>(size)) throw std::runtime_error("pipe read failed");
}

} // namespace quillon::bench
