// The receive buffer's framing, growth and watermark, and the crypto view over it.
#include "quillon/aux/receive_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillon::aux {
namespace {

// Writes bytes as a socket read would: into reserved room.
void receive(receive_buffer& b, std::string_view bytes)
{
    std::span<char> const room = b.reserve(int(bytes.size()));
    std::memcpy(room.data(), bytes.data(), bytes.size());
    b.received(int(bytes.size()));
}

std::string as_string(std::span<char const> s) { return {s.data(), s.size()}; }

TEST(receive_buffer, reserve_rounds_to_eight_and_keeps_received_bytes)
{
    receive_buffer b;
    b.reset(10);
    EXPECT_EQ(b.capacity(), 0);
    EXPECT_TRUE(b.get().empty());
    receive(b, "hello");
    EXPECT_EQ(b.capacity(), 16); // max(5, packet size 10) rounded up
    receive(b, "world, again");
    EXPECT_EQ(b.capacity(), 24);
    EXPECT_EQ(b.advance(100), 10);
    EXPECT_EQ(as_string(b.get()), "helloworld");
    EXPECT_TRUE(b.message_complete());
    EXPECT_EQ(as_string(b.tail_bytes(3)), "rld");
}

TEST(receive_buffer, grow_by_half_up_to_the_limit_or_to_the_message)
{
    receive_buffer b;
    b.reset(4);
    receive(b, "abcd");
    ASSERT_EQ(b.capacity(), 8);
    b.grow(1000);
    EXPECT_EQ(b.capacity(), 16);
    b.grow(1000);
    EXPECT_EQ(b.capacity(), 24);
    b.grow(20);
    EXPECT_EQ(b.capacity(), 24); // min(20, 36) rounded up to 8
    b.set_packet_size(100);
    b.grow(20);
    EXPECT_EQ(b.capacity(), 104); // a message larger than the buffer wins over the limit
    b.advance(4);
    EXPECT_EQ(as_string(b.get()), "abcd");
}

TEST(receive_buffer, advance_stops_at_the_message_end)
{
    receive_buffer b;
    b.reset(6);
    receive(b, "0123456789");
    EXPECT_EQ(b.advance(4), 4);
    EXPECT_FALSE(b.message_complete());
    EXPECT_EQ(b.advance(4), 2);
    EXPECT_TRUE(b.message_complete());
    EXPECT_EQ(as_string(b.get()), "012345");
}

TEST(receive_buffer, one_message_per_read_moves_the_start_then_compact_moves_the_rest_down)
{
    receive_buffer b;
    b.reset(4);
    receive(b, "AAAABB");
    b.advance(4);
    b.reset(2);
    // The finished message is dropped from the front, not by moving bytes.
    EXPECT_EQ(b.start(), 4);
    EXPECT_EQ(b.pos(), 0);
    b.compact(0);
    EXPECT_EQ(b.start(), 0);
    EXPECT_EQ(b.end(), 2);
    b.advance(2);
    EXPECT_EQ(as_string(b.get()), "BB");
    // Nothing beyond the message: everything goes back to 0.
    b.reset(3);
    EXPECT_EQ(b.start(), 0);
    EXPECT_EQ(b.end(), 0);
}

TEST(receive_buffer, cut_from_the_front_or_from_the_middle)
{
    receive_buffer b;
    b.reset(10);
    receive(b, "0123456789xy");
    b.advance(10);
    b.cut(3, 7, 4); // removes "456"
    EXPECT_EQ(b.pos(), 7);
    EXPECT_EQ(b.packet_size(), 7);
    EXPECT_EQ(as_string(b.get()), "0123789");
    EXPECT_EQ(b.end(), 9);
    b.cut(2, 5); // from the front
    EXPECT_EQ(as_string(b.get()), "23789");
    EXPECT_EQ(b.start(), 2);
    b.reset(2);
    b.advance(2);
    EXPECT_EQ(as_string(b.get()), "xy");
}

TEST(receive_buffer, watermark_count_stops_at_twenty_and_the_mean_keeps_moving)
{
    receive_buffer b;
    b.reset(0);
    for (int i = 0; i < 25; ++i)
    {
        b.set_packet_size(1000);
        b.compact(0);
    }
    EXPECT_EQ(b.watermark_samples(), 20);
    EXPECT_EQ(b.watermark(), 1000);
    // One sample of 3000: the mean moves by a twentieth of the difference.
    b.set_packet_size(3000);
    b.compact(0);
    EXPECT_EQ(b.watermark_samples(), 20);
    EXPECT_EQ(b.watermark(), 1100);
}

// A buffer grown to 20000 bytes with nothing left unconsumed.
receive_buffer grown_buffer()
{
    receive_buffer b;
    b.reset(4);
    receive(b, "abcd");
    b.set_packet_size(20000);
    b.grow(100000);
    b.set_packet_size(4);
    b.advance(4);
    b.reset(4);
    return b;
}

TEST(receive_buffer, compact_shrinks_to_the_watermark_below_half_the_capacity_when_the_rest_fits)
{
    struct row
    {
        char const* name;
        // Batch sizes sampled since the buffer grew to 20000 bytes, the last one with `left`
        // received bytes unconsumed.
        std::vector<int> batches;
        std::string left;
        int capacity;
    };
    row const rows[] = {
        // Growing started the average afresh: one small batch is enough.
        {"one small batch", {4}, "", 8},
        {"a small batch with bytes left", {300}, "ab", 304},
        {"the watermark at half the capacity", {10000}, "", 20000},
        // Empty batches pull the average (now 2) below what is left.
        {"more left than the watermark", std::vector<int>(10, 0), "0123456789abcdefghij", 20000},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        receive_buffer b = grown_buffer();
        ASSERT_EQ(b.capacity(), 20000);
        for (std::size_t i = 0; i + 1 < r.batches.size(); ++i)
        {
            b.set_packet_size(r.batches[i]);
            b.compact(0);
            ASSERT_EQ(b.capacity(), 20000);
        }
        if (!r.left.empty())
        {
            // A message of two bytes read, the rest unconsumed behind it.
            receive(b, ".." + r.left);
            b.set_packet_size(2);
            b.advance(2);
            b.reset(int(r.left.size()));
        }
        b.set_packet_size(r.batches.back());
        b.compact(0);
        EXPECT_EQ(b.capacity(), r.capacity);
        // What was left moved to the front, whole.
        EXPECT_EQ(b.start(), 0);
        EXPECT_EQ(b.end(), int(r.left.size()));
        b.set_packet_size(int(r.left.size()));
        b.advance(int(r.left.size()));
        EXPECT_EQ(as_string(b.get()), r.left);
    }
}

TEST(receive_buffer, a_forced_shrink_happens_at_once_and_keeps_what_is_unconsumed)
{
    receive_buffer b = grown_buffer();
    receive(b, "wxyz12");
    b.advance(4);
    b.reset(2);
    b.compact(100);
    EXPECT_EQ(b.capacity(), 104);
    EXPECT_EQ(b.end(), 2);
    b.advance(2);
    EXPECT_EQ(as_string(b.get()), "12");
}

// A stream of length-prefixed messages read in random chunks, framed through the buffer as a
// connection does, and compared with the stream itself.
TEST(receive_buffer, random_chunks_frame_every_message_byte_for_byte)
{
    std::mt19937 rng(2026);
    std::string stream;
    std::vector<int> sizes;
    for (int i = 0; i < 3000; ++i)
    {
        int const size = std::uniform_int_distribution<int>(1, i % 50 == 0 ? 40000 : 300)(rng);
        sizes.push_back(size);
        for (int k = 0; k < size; ++k) stream.push_back(char(rng()));
    }

    receive_buffer b;
    std::size_t read = 0;
    std::size_t framed = 0;
    std::size_t message = 0;
    b.reset(sizes[0]);
    int const limit = 1 << 16;
    while (message < sizes.size())
    {
        if (b.capacity() < 100 && b.free_space() == 0) b.reserve(100);
        int const room = std::max(b.free_space(), 1);
        int const n = std::min<int>(std::uniform_int_distribution<int>(1, room)(rng), int(stream.size() - read));
        receive(b, std::string_view(stream).substr(read, std::size_t(n)));
        read += std::size_t(n);
        int remaining = n;
        while (remaining > 0 && message < sizes.size())
        {
            int const t = b.advance(remaining);
            remaining -= t;
            if (!b.message_complete()) break;
            ASSERT_EQ(as_string(b.get()), stream.substr(framed, std::size_t(sizes[message]))) << message;
            framed += std::size_t(sizes[message]);
            ++message;
            b.reset(message < sizes.size() ? sizes[message] : 0);
        }
        b.compact(0);
        if (b.free_space() == 0) b.grow(limit);
        ASSERT_LE(b.capacity(), std::max(limit, 40000) + 8);
    }
    EXPECT_EQ(framed, stream.size());
}

TEST(receive_buffer, batches_beyond_eight_mib_are_sampled_whole)
{
    constexpr int mib = 1024 * 1024;
    for (int const batch : {8 * mib - 1, 12 * mib, 64 * mib})
    {
        SCOPED_TRACE(batch);
        receive_buffer b;
        b.reset(0);
        b.set_packet_size(batch);
        b.compact(0);
        EXPECT_EQ(b.watermark(), batch);
    }

    // A buffer of 20 MiB whose batches run to 12 MiB keeps its size instead of shrinking to 8 MiB.
    receive_buffer b;
    b.reset(20 * mib);
    b.reserve(1);
    b.reset(12 * mib);
    b.compact(0);
    EXPECT_EQ(b.capacity(), 20 * mib);
}

// A web seed whose response header never ends, read as its connection reads it: the message is the
// block plus room for a header, the protocol consumes nothing, and the buffer's limit is below the
// message. What the buffer holds always fits in its storage, byte for byte.
TEST(receive_buffer, growing_under_a_limit_below_the_message_keeps_every_held_byte)
{
    constexpr int block_size = 16384;
    constexpr int limit = 16384;
    struct row
    {
        char const* name;
        // Bytes a read without blocking finds waiting after each read that filled the buffer.
        int waiting;
    };
    row const rows[] = {
        {"the socket holds what fills the buffer", 0},
        {"a little more is waiting", 5000},
        {"far more is waiting", 100000},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        // The header's bytes so far: a status line and a field whose value never ends.
        std::string header;
        auto const send = [&](receive_buffer& b, int n) {
            std::string_view const status = "HTTP/1.1 200 OK\r\nX-Endless: ";
            std::size_t const from = header.size();
            while (header.size() < from + std::size_t(n))
                header.push_back(header.size() < status.size() ? status[header.size()] : 'h');
            receive(b, std::string_view(header).substr(from));
        };

        receive_buffer b;
        b.reset(block_size + 1024);
        for (int round = 0; round < 10; ++round)
        {
            if (b.capacity() < 100 && b.free_space() == 0) b.reserve(100);
            int const room = b.free_space();
            ASSERT_GT(room, 0) << round;
            send(b, room);
            if (r.waiting > 0) send(b, r.waiting);
            int remaining = room + r.waiting;
            while (true)
            {
                int const t = b.advance(remaining);
                // The header is incomplete: nothing is consumed, and the message may now be a block.
                b.cut(0, block_size + 5000);
                remaining -= t;
                if (remaining < 1 || t < 1) break;
            }
            b.compact(0);
            if (b.free_space() == 0) b.grow(limit);
            ASSERT_LE(b.end(), b.capacity()) << round;
            ASSERT_GE(b.capacity(), b.packet_size()) << round;
            ASSERT_EQ(b.pos(), b.end()) << round;
            ASSERT_TRUE(as_string(b.get()) == header) << round;
            if (b.free_space() == 0) break; // full at its limit: the connection stops reading
        }
    }
}

TEST(crypto_view, passes_through_when_not_in_crypto_mode)
{
    receive_buffer b;
    crypto_view v(b);
    b.reset(5);
    receive(b, "plain");
    EXPECT_EQ(v.advance(5), 5); // the caller advances the buffer itself
    b.advance(5);
    EXPECT_FALSE(v.crypto_mode());
    EXPECT_EQ(v.pos(), 5);
    EXPECT_EQ(v.packet_size(), 5);
    EXPECT_EQ(as_string(v.get()), "plain");
    EXPECT_EQ(as_string(v.tail_bytes(2)), "in");
}

TEST(crypto_view, frames_the_decrypted_message_inside_what_was_received)
{
    receive_buffer b;
    crypto_view v(b);
    b.reset(100);
    receive(b, "ABCDEFGH");
    b.advance(8);
    // Entering: the decrypted message is 4 bytes long, starting at the buffer's position 0.
    b.set_pos(0);
    v.set_decrypted_packet(4);
    EXPECT_TRUE(v.crypto_mode());
    EXPECT_EQ(b.packet_size(), 4);
    EXPECT_EQ(v.packet_size(), 100); // the buffer's old packet size, kept
    b.advance(8);
    EXPECT_EQ(as_string(v.tail_bytes(0)), "ABCD");
    EXPECT_EQ(v.advance(4), 4);
    EXPECT_EQ(v.pos(), 4);
    EXPECT_EQ(b.packet_size(), 8);
    EXPECT_EQ(as_string(v.get()), "ABCD");
    // Leaving restores the buffer's own packet size.
    v.set_decrypted_packet(0);
    EXPECT_FALSE(v.crypto_mode());
    EXPECT_EQ(b.packet_size(), 100);
}

TEST(crypto_view, reset_drops_the_finished_decrypted_message)
{
    receive_buffer b;
    crypto_view v(b);
    b.reset(100);
    receive(b, "ABCDEFGH");
    b.set_pos(0);
    v.set_decrypted_packet(8);
    b.advance(8);
    v.advance(8);
    v.cut(0, 3); // the decrypted message is 3 bytes
    EXPECT_EQ(v.packet_size(), 3);
    v.reset(2);
    EXPECT_EQ(v.packet_size(), 2);
    EXPECT_EQ(v.pos(), 5);
    EXPECT_EQ(b.start(), 3);
    EXPECT_EQ(as_string(b.get()), "DEFGH");
}

} // namespace
} // namespace quillon::aux
