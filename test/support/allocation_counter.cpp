// Replaces the global allocation functions of the test program to count allocations per thread.
#include "support/allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local std::int64_t allocations = 0;
}

void* operator new(std::size_t size)
{
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

// The no-throw form too, so that everything the replaced deletes free came from malloc (the
// standard library's temporary buffers use it).
void* operator new(std::size_t size, std::nothrow_t const&) noexcept
{
    ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* p) noexcept { std::free(p); }

void operator delete(void* p, std::size_t) noexcept { std::free(p); }

void operator delete(void* p, std::nothrow_t const&) noexcept { std::free(p); }

namespace quillon::test {

allocation_counter::allocation_counter() : m_start(allocations) {}

allocation_counter::~allocation_counter() = default;

std::int64_t allocation_counter::count() const { return allocations - m_start; }

} // namespace quillon::test
