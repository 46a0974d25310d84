// Drives a connection's receive buffer as the connections do, with the read sizes, the bytes left
// waiting on the socket, the message sizes and what the protocol consumes taken from the input:
// what the buffer holds must always fit its storage and read back as the bytes received, in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>

#include "quillon/aux/receive_buffer.hpp"

namespace {

using quillon::aux::receive_buffer;

class input
{
public:
    input(std::uint8_t const* data, std::size_t size) : m_data(data), m_size(size) {}
    bool empty() const noexcept { return m_at >= m_size; }
    int byte() noexcept { return m_at < m_size ? m_data[m_at++] : 0; }
    int word() noexcept
    {
        int const high = byte();
        return high << 8 | byte();
    }

private:
    std::uint8_t const* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// The byte at offset i of the stream the peer sends; nearby offsets differ.
char stream_byte(std::int64_t i) noexcept { return char(i * 131 ^ i >> 8); }

// Enough bytes to take the buffer well past its limits, few enough to stay quick.
constexpr std::int64_t max_stream = 4 * 1024 * 1024;

class connection
{
public:
    explicit connection(int limit) : m_limit(limit) {}

    // One read completing and its bytes handed to the protocol; false once the connection would
    // read no more.
    bool batch(input& in)
    {
        int const read_hint = in.word();
        int const waiting = in.byte() * 1024;
        int const protocol = in.byte();

        if (m_buffer.capacity() < 100 && m_buffer.free_space() == 0) m_buffer.reserve(100);
        int const room = m_buffer.free_space();
        if (room < 0) std::abort();
        // Full at its limit with nothing consumed: the connection stops reading.
        if (room == 0 || m_received >= max_stream) return false;
        int const n = std::min(room, 1 + read_hint);
        receive(n);
        int bytes = n;
        // The read filled the buffer: a read without blocking takes what is waiting.
        if (n == room && waiting > 0)
        {
            receive(waiting);
            bytes += waiting;
        }

        for (int remaining = bytes;;)
        {
            int const t = m_buffer.advance(remaining);
            check_message();
            if (protocol & 1)
                frame_message(in);
            else
                consume_front(in);
            remaining -= t;
            if (remaining < 1 || t < 1) break;
        }

        m_buffer.compact(protocol & 2 ? 100 : 0);
        check_held();
        if (m_buffer.free_space() == 0) m_buffer.grow(m_limit);
        check_held();
        return true;
    }

    void start(int packet_size) { m_buffer.reset(packet_size); }

private:
    void receive(int n)
    {
        std::span<char> const room = m_buffer.reserve(n);
        for (int i = 0; i < n; ++i) room[std::size_t(i)] = stream_byte(m_received + i);
        m_buffer.received(n);
        m_received += n;
        check_held();
    }

    // The wire protocol's way: a complete message is taken whole and the next one's size is known.
    void frame_message(input& in)
    {
        if (!m_buffer.message_complete()) return;
        m_message_at += m_buffer.packet_size();
        m_buffer.reset(message_size(in));
        check_held();
    }

    // The web seed's way: what the protocol consumed is cut from the front and the message size
    // says how much more may come.
    void consume_front(input& in)
    {
        int const consumed = std::min(m_buffer.pos(), in.word());
        m_message_at += consumed;
        m_buffer.cut(consumed, message_size(in));
        check_held();
    }

    static int message_size(input& in)
    {
        int const size = in.word();
        return 1 + (in.byte() & 1 ? size * 16 : size);
    }

    void check_held() const
    {
        if (m_buffer.start() < 0 || m_buffer.start() > m_buffer.end() || m_buffer.end() > m_buffer.capacity())
            std::abort();
        if (m_buffer.end() - m_buffer.start() != m_received - m_message_at) std::abort();
        if (m_buffer.pos() < 0 || m_buffer.pos() > m_buffer.end() - m_buffer.start()) std::abort();
    }

    // The message as the protocol reads it: its first and last bytes are the stream's.
    void check_message()
    {
        std::span<char const> const message = std::as_const(m_buffer).get();
        if (int(message.size()) != m_buffer.pos()) std::abort();
        std::size_t const ends = std::min<std::size_t>(message.size(), 32);
        for (std::size_t i = 0; i < ends; ++i)
        {
            std::size_t const back = message.size() - 1 - i;
            if (message[i] != stream_byte(m_message_at + std::int64_t(i))) std::abort();
            if (message[back] != stream_byte(m_message_at + std::int64_t(back))) std::abort();
        }
    }

    receive_buffer m_buffer;
    int const m_limit;
    // Stream offsets: bytes received, and where the buffer's current message starts.
    std::int64_t m_received = 0;
    std::int64_t m_message_at = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    input in(data, size);
    connection c(1 + in.word() * 4);
    c.start(1 + in.word());
    while (!in.empty())
        if (!c.batch(in)) break;
    return 0;
}
