// The 16 KiB buffers of one disk back end, counted while they are out.
#pragma once

#include "quillon/disk_buffer_holder.hpp"

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

namespace quillon::aux {

class disk_buffer_pool final : public buffer_allocator_interface
{
public:
    disk_buffer_pool();
    ~disk_buffer_pool();
    disk_buffer_pool(disk_buffer_pool const&) = delete;
    disk_buffer_pool& operator=(disk_buffer_pool const&) = delete;

    // Null when memory is exhausted. The category labels the caller's use and is not kept.
    char* allocate_buffer(char const* category) noexcept;
    void free_buffer(char* buffer) override;
    void free_buffers(std::span<char*> buffers) override;

    // Buffers handed out and not given back.
    int in_use() const;

    // How many given-back buffers are kept for reuse at most (32 MiB).
    static constexpr std::size_t max_kept = 2048;

private:
    // Holds the lock.
    void give_back(char* buffer) noexcept;

    mutable std::mutex m_mutex;
    int m_in_use = 0;
    // Given-back buffers, handed out again most recent first: a steady transfer then reuses warm
    // memory instead of growing the heap and faulting in fresh pages for every block.
    std::vector<char*> m_kept;
};

} // namespace quillon::aux
