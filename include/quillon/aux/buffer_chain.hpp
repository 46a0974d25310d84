// The bytes a connection has queued for sending: a chain of buffers written out by one gathering
// write, without copying them together. A block read from disk joins the chain as the disk buffer
// itself and goes back to its pool once sent.
#pragma once

#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "quillon/disk_buffer_holder.hpp"

namespace quillon::aux {

class buffer_chain
{
public:
    struct free_deleter
    {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    using owned_buffer = std::unique_ptr<char, free_deleter>;

    // Room for at least n bytes, its size rounded up to a multiple of 8: a released buffer that
    // fits without wasting more than half, else from the C allocator.
    owned_buffer allocate(int n, int& size);

    int size() const noexcept { return m_bytes; }
    int capacity() const noexcept { return m_capacity; }
    bool empty() const noexcept { return m_bytes == 0; }
    int num_buffers() const noexcept { return int(m_entries.size() - m_first); }
    // Unused room at the end of the last buffer.
    int tail_space() const noexcept;

    // Copies into the last buffer's free room; false (nothing copied) when it does not fit.
    bool append(std::span<char const> bytes);
    void push_back_buffer(owned_buffer buf, int size, int used);
    // The first used bytes of a disk buffer; nothing is appended behind them.
    void push_back_buffer(disk_buffer_holder buf, int used);
    // A buffer someone else owns, sent before everything queued.
    void push_front_buffer(std::span<char> buf, int used);
    // n bytes were sent.
    void pop_front(int n);
    // The first n bytes as the buffer sequence of one write. The result stays valid until the next
    // change to the chain.
    std::vector<boost::asio::const_buffer> const& gather(int n);
    // The first n bytes, writable, for transforming them in place before they go out.
    std::vector<std::span<char>> const& gather_mutable(int n);
    void clear();

private:
    struct entry
    {
        owned_buffer owner;
        disk_buffer_holder disk;
        char* start;
        int size;
        int used;
        // The size of owner as allocated, however much of the front was sent.
        int allocated;
    };

    struct spare_buffer
    {
        owned_buffer buffer;
        int size;
    };
    // Enough for the PIECE headers of a whole write (at most 64 blocks in 1 MiB), so that serving
    // blocks allocates nothing once the chain is warm; few bytes, as an idle connection keeps them.
    static constexpr std::size_t max_spares = 64;
    static constexpr int max_spare_bytes = 32 * 1024;

    entry& front() noexcept { return m_entries[m_first]; }
    void drop_front();

    // A queue in a vector: entries before m_first are gone. Pushing and popping allocate nothing
    // once the vector has grown to the connection's usual depth.
    std::vector<entry> m_entries;
    std::size_t m_first = 0;
    std::vector<spare_buffer> m_spares;
    int m_spare_bytes = 0;
    int m_bytes = 0;
    int m_capacity = 0;
    // Reused by gather, so a write allocates nothing once warm.
    std::vector<boost::asio::const_buffer> m_gathered;
    std::vector<std::span<char>> m_gathered_mutable;
};

} // namespace quillon::aux
