// Ownership of one 16 KiB disk buffer and the allocator it goes back to.
#pragma once

#include <span>

// Every disk buffer is one block long. The block size is declared with the disk buffers and defined
// in core, since the metadata's hash trees use it too.
#include "quillon/aux/block_size.hpp"

namespace quillon {

// Takes disk buffers back. Nobody deletes an allocator through this interface.
struct buffer_allocator_interface
{
    virtual void free_buffer(char* buffer) = 0;
    virtual void free_buffers(std::span<char*> buffers) = 0;

protected:
    ~buffer_allocator_interface() = default;
};

// Move-only owner of one disk buffer; gives it back to the allocator it came from.
class disk_buffer_holder
{
public:
    disk_buffer_holder() noexcept = default;
    disk_buffer_holder(buffer_allocator_interface& allocator, char* buffer) noexcept
        : m_allocator(&allocator), m_buffer(buffer)
    {}
    disk_buffer_holder(disk_buffer_holder&& other) noexcept;
    disk_buffer_holder& operator=(disk_buffer_holder&& other) noexcept;
    disk_buffer_holder(disk_buffer_holder const&) = delete;
    disk_buffer_holder& operator=(disk_buffer_holder const&) = delete;
    ~disk_buffer_holder() { reset(); }

    // Gives the buffer back; the allocator stays.
    void reset() noexcept;
    // Hands the buffer to the caller without giving it back, and forgets the allocator.
    char* release() noexcept;

    char* data() const noexcept { return m_buffer; }
    char* get() const noexcept { return m_buffer; }
    bool is_mutable() const noexcept { return m_buffer != nullptr; }
    explicit operator bool() const noexcept { return m_buffer != nullptr; }
    buffer_allocator_interface* allocator() const noexcept { return m_allocator; }

private:
    buffer_allocator_interface* m_allocator = nullptr;
    char* m_buffer = nullptr;
};

} // namespace quillon
