// The bytes a connection has received: one message being framed at a time, a capacity that follows
// the sizes of recent messages, and the view an encrypted stream reads it through.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "quillon/aux/sliding_average.hpp"

namespace quillon::aux {

class receive_buffer
{
public:
    int capacity() const noexcept { return int(m_capacity); }
    int free_space() const noexcept { return int(m_capacity) - m_recv_end; }
    int pos() const noexcept { return m_recv_pos; }
    int packet_size() const noexcept { return m_packet_size; }
    int packet_bytes_remaining() const noexcept { return m_packet_size - m_recv_pos; }
    bool message_complete() const noexcept { return m_recv_pos >= m_packet_size; }
    // Offsets into the storage, for tests and the crypto view.
    int start() const noexcept { return m_recv_start; }
    int end() const noexcept { return m_recv_end; }
    int watermark() const noexcept { return int(m_watermark.mean()); }
    int watermark_samples() const noexcept { return m_watermark.num_samples(); }

    // The current message's bytes handed to the protocol so far.
    std::span<char> get() noexcept;
    std::span<char const> get() const noexcept;
    // The last n received bytes of the current message.
    std::span<char> tail_bytes(int n) noexcept;

    // Writable room of n bytes after what was received; the storage may move.
    std::span<char> reserve(int n);
    // Grows by half, but never past limit, nor below the current message or the bytes held.
    void grow(int limit);
    // n bytes more were received into the reserved room.
    void received(int n) noexcept { m_recv_end += n; }
    // Hands up to n received bytes of the current message to the protocol; returns how many.
    int advance(int n) noexcept;
    // Drops `size` bytes of the current message: from its front (offset <= 0) or at offset.
    void cut(int size, int new_packet_size, int offset = 0);
    // The current message is done; the next one is new_packet_size long.
    void reset(int new_packet_size) noexcept;
    // Takes a sample of the batch size and shrinks to the average batch (the watermark) when that is
    // below half the capacity and what is left fits (or at once to force_shrink), moving what is
    // left to the front.
    void compact(int force_shrink);
    // Expanding a message in place (the crypto view's decrypted length).
    void set_packet_size(int n) noexcept { m_packet_size = n; }
    void set_pos(int n) noexcept { m_recv_pos = n; }
    void clear() noexcept;

private:
    struct free_deleter
    {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    // Keeps the first `keep` bytes of the old storage.
    void reallocate(std::int64_t size, int keep);

    std::unique_ptr<char, free_deleter> m_buffer;
    std::int64_t m_capacity = 0;
    // Batch sizes; a new capacity starts it afresh.
    sliding_average<20, sample_range::whole> m_watermark;
    std::int32_t m_recv_start = 0;
    std::int32_t m_recv_end = 0;
    std::int32_t m_recv_pos = 0;
    std::int32_t m_packet_size = 0;
};

// The receive buffer as an encrypted stream sees it: received bytes are decrypted in place in the
// buffer's tail, and this view frames the decrypted message while the buffer's own packet size
// covers everything received but not yet decrypted.
class crypto_view
{
public:
    static constexpr int not_in_crypto_mode = 2147483647;

    explicit crypto_view(receive_buffer& b) noexcept : m_buf(b) {}

    bool crypto_mode() const noexcept { return m_recv_pos != not_in_crypto_mode; }
    int pos() const noexcept { return crypto_mode() ? m_recv_pos : m_buf.pos(); }
    int packet_size() const noexcept { return crypto_mode() ? m_packet_size : m_buf.packet_size(); }
    int packet_bytes_remaining() const noexcept { return packet_size() - pos(); }
    bool message_complete() const noexcept { return pos() >= packet_size(); }

    std::span<char> get() noexcept;
    std::span<char> tail_bytes(int n) noexcept;
    int advance(int n) noexcept;
    void set_decrypted_packet(int size) noexcept;
    void cut(int size, int new_packet_size, int offset = 0);
    void reset(int new_packet_size) noexcept;

private:
    receive_buffer& m_buf;
    std::int32_t m_recv_pos = not_in_crypto_mode;
    std::int32_t m_packet_size = 0;
};

} // namespace quillon::aux
