// Counts heap allocations made on the current thread while a counter is alive.
#pragma once

#include <cstdint>

namespace quillon::test {

class allocation_counter
{
public:
    allocation_counter();
    ~allocation_counter();
    allocation_counter(allocation_counter const&) = delete;
    allocation_counter& operator=(allocation_counter const&) = delete;

    // Allocations on this thread since the counter was made.
    std::int64_t count() const;

private:
    std::int64_t m_start;
};

} // namespace quillon::test
