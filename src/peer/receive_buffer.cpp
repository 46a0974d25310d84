// The receive buffer of a connection and its view for encrypted streams.
#include "quillon/aux/receive_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace quillon::aux {

namespace {

// Works by overshooting and clearing the low three bits: 13 becomes 20 and then 16, while 16
// becomes 23 and then 16 again.
std::int64_t round_up8(std::int64_t n) { return (n + 7) & ~std::int64_t(7); }

} // namespace

// Covers only what advance has handed on; received bytes beyond m_recv_pos stay out of sight until
// their turn.
std::span<char> receive_buffer::get() noexcept
{
    if (!m_buffer) return {};
    return {m_buffer.get() + m_recv_start, std::size_t(m_recv_pos)};
}

std::span<char const> receive_buffer::get() const noexcept
{
    if (!m_buffer) return {};
    return {m_buffer.get() + m_recv_start, std::size_t(m_recv_pos)};
}

std::span<char> receive_buffer::tail_bytes(int n) noexcept
{
    return {m_buffer.get() + m_recv_start + m_recv_pos - n, std::size_t(n)};
}

void receive_buffer::reallocate(std::int64_t size, int keep)
{
    if (size <= 0)
    {
        m_buffer.reset();
        m_capacity = 0;
        return;
    }
    size = round_up8(size);
    if (keep > 0)
    {
        // realloc keeps the front and may grow in place (or remap) instead of copying.
        char* const grown = static_cast<char*>(std::realloc(m_buffer.get(), std::size_t(size)));
        // On failure realloc leaves the old block alone and m_buffer still owns it. On success the
        // old pointer is dead, so it is released rather than freed before the new one is stored.
        if (grown == nullptr) throw std::bad_alloc();
        (void)m_buffer.release();
        m_buffer.reset(grown);
    }
    else
    {
        std::unique_ptr<char, free_deleter> fresh(static_cast<char*>(std::malloc(std::size_t(size))));
        if (!fresh) throw std::bad_alloc();
        m_buffer = std::move(fresh);
    }
    m_capacity = size;
}

// Gives room behind the received bytes without counting it as received. With 900 bytes held, 200
// asked for and a packet of 16000, storage that is too small goes straight to 16000 instead of
// 1104. Growth may move the storage, which invalidates earlier spans.
std::span<char> receive_buffer::reserve(int n)
{
    if (m_capacity < std::int64_t(m_recv_end) + n)
    {
        reallocate(std::max<std::int64_t>(std::int64_t(m_recv_end) + n, m_packet_size), m_recv_end);
        m_watermark.reset();
    }
    return {m_buffer.get() + m_recv_end, std::size_t(n)};
}

void receive_buffer::grow(int limit)
{
    std::int64_t const grown =
        m_capacity < m_packet_size ? m_packet_size : std::min<std::int64_t>(limit, m_capacity * 3 / 2);
    // A limit below what is held (a message framed past it) never shrinks the storage under its bytes.
    std::int64_t const size = std::max({grown, std::int64_t(m_recv_end), std::int64_t(m_packet_size)});
    reallocate(size, m_recv_end);
    m_watermark.reset();
}

// Stops at the end of the current packet so the parser sees one at a time: with a packet of 68 and
// 20 already in, an offer of 100 yields 48.
int receive_buffer::advance(int n) noexcept
{
    int const limit = m_recv_pos < m_packet_size ? m_packet_size - m_recv_pos : m_packet_size;
    int const taken = std::min(n, limit);
    m_recv_pos += taken;
    return taken;
}

void receive_buffer::cut(int size, int new_packet_size, int offset)
{
    if (offset <= 0)
    {
        m_recv_start += size;
        m_recv_pos -= size;
    }
    else
    {
        // A hole in the middle is closed by moving the tail down; at the front it is enough to
        // shift m_recv_start. m_recv_pos is relative to that start and shrinks in both cases,
        // while m_recv_end counts from the storage and shrinks only here.
        char* const at = m_buffer.get() + m_recv_start + offset;
        std::memmove(at, at + size, std::size_t(m_recv_end - (m_recv_start + offset + size)));
        m_recv_pos -= size;
        m_recv_end -= size;
    }
    m_packet_size = new_packet_size;
}

void receive_buffer::reset(int new_packet_size) noexcept
{
    if (m_packet_size < m_recv_end)
    {
        m_recv_start += m_packet_size;
        m_recv_pos -= m_packet_size;
    }
    else
    {
        m_recv_start = 0;
        m_recv_pos = 0;
        m_recv_end = 0;
    }
    m_packet_size = new_packet_size;
}

void receive_buffer::compact(int force_shrink)
{
    m_watermark.add_sample(std::max(m_recv_end, m_packet_size));
    std::int64_t const watermark = m_watermark.mean();
    int const unconsumed = m_recv_end - m_recv_start;

    // The unconsumed bytes move to the front, then the storage takes its new size around them.
    auto const move_to_new = [&](std::int64_t size, int count) {
        // Has to precede reallocate, which keeps bytes only from the front of the storage.
        if (count > 0 && m_recv_start > 0)
            std::memmove(m_buffer.get(), m_buffer.get() + m_recv_start, std::size_t(count));
        reallocate(size, count);
    };

    if (force_shrink != 0)
    {
        move_to_new(std::max({std::int64_t(force_shrink), std::int64_t(unconsumed), std::int64_t(m_packet_size)}),
                    unconsumed);
    }
    else if (watermark < m_capacity / 2 && unconsumed < watermark)
    {
        // The average need is below half the storage and the held bytes fit in it: with a capacity
        // of 8000, an average of 3000 and 500 unconsumed, the storage drops to 3000.
        move_to_new(watermark, unconsumed);
    }
    else if (m_recv_start > 0 && m_recv_start < m_recv_end)
    {
        std::memmove(m_buffer.get(), m_buffer.get() + m_recv_start, std::size_t(unconsumed));
    }
    m_recv_end -= m_recv_start;
    m_recv_start = 0;
}

void receive_buffer::clear() noexcept
{
    m_buffer.reset();
    m_capacity = 0;
    m_recv_start = m_recv_end = m_recv_pos = m_packet_size = 0;
}

std::span<char> crypto_view::get() noexcept
{
    std::span<char> const plain = m_buf.get();
    if (m_recv_pos < int(plain.size())) return plain.first(std::size_t(m_recv_pos));
    return plain;
}

std::span<char> crypto_view::tail_bytes(int n) noexcept
{
    if (!crypto_mode()) return m_buf.tail_bytes(n);
    // Received and not yet decrypted: from our position to the end of what the buffer has handed
    // on. The buffer's packet size may run ahead of what arrived; never reach past that.
    int const received = std::min(m_buf.packet_size(), m_buf.pos());
    std::span<char> const plain = m_buf.get();
    if (received <= m_recv_pos) return {};
    return {plain.data() + m_recv_pos, std::size_t(received - m_recv_pos)};
}

int crypto_view::advance(int n) noexcept
{
    if (!crypto_mode()) return n;
    int const limit = m_recv_pos < m_packet_size ? m_packet_size - m_recv_pos : m_packet_size;
    int const taken = std::min(n, limit);
    m_recv_pos += taken;
    // Both move together, so the distance between the view's position and the inner packet's end
    // stays what it was; reset relies on that difference.
    m_buf.set_packet_size(m_buf.packet_size() + taken);
    return taken;
}

void crypto_view::set_decrypted_packet(int size) noexcept
{
    if (size > 0)
    {
        // Saved only on entering crypto mode, since on later calls the inner packet size already
        // describes encrypted data. A size of zero or less leaves the mode and puts the saved one
        // back.
        if (!crypto_mode()) m_packet_size = m_buf.packet_size();
        m_recv_pos = m_buf.pos();
        m_buf.set_packet_size(m_buf.pos() + size);
    }
    else
    {
        if (crypto_mode()) m_buf.set_packet_size(m_packet_size);
        m_recv_pos = not_in_crypto_mode;
    }
}

void crypto_view::cut(int size, int new_packet_size, int offset)
{
    if (!crypto_mode())
    {
        m_buf.cut(size, new_packet_size, offset);
        return;
    }
    m_packet_size = new_packet_size;
    m_recv_pos -= size;
    m_buf.cut(size, m_buf.packet_size() - size, offset);
}

void crypto_view::reset(int new_packet_size) noexcept
{
    if (!crypto_mode())
    {
        m_buf.reset(new_packet_size);
        return;
    }
    if (m_packet_size < m_buf.end())
    {
        int const done = m_packet_size;
        m_recv_pos -= done;
        m_buf.cut(done, m_buf.packet_size() - done);
        m_packet_size = new_packet_size;
    }
    else
    {
        // The part of the inner packet beyond the plain bytes outlives the reset: an inner size of
        // 1000 at position 400 leaves 600.
        int const plain_size = m_buf.packet_size() - m_recv_pos;
        m_packet_size = new_packet_size;
        m_recv_pos = 0;
        m_buf.reset(plain_size);
    }
}

} // namespace quillon::aux
