// Disk buffers a disk thread collects and gives back in one call when it is done.
#pragma once

#include "quillon/disk_buffer_holder.hpp"

#include <vector>

namespace quillon::aux {

class buffer_free_list
{
public:
    explicit buffer_free_list(buffer_allocator_interface* allocator) noexcept : m_allocator(allocator) {}
    buffer_free_list(buffer_free_list const&) = delete;
    buffer_free_list& operator=(buffer_free_list const&) = delete;
    // Gives every collected buffer back at once (also when there are none).
    ~buffer_free_list();

    // Takes buf over and nulls it; never throws: a buffer that cannot be kept is given back now.
    void push(char*& buf) noexcept;

private:
    buffer_allocator_interface* m_allocator;
    std::vector<char*> m_buffers;
};

} // namespace quillon::aux
