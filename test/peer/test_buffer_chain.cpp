// The send buffer chain: appending, gathering without copies, partial pops, against a plain model.
#include "quillon/aux/buffer_chain.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace quillon::aux {
namespace {

// What a connection's append_send does: fill the tail, then a new buffer of at least 128 bytes.
void queue(buffer_chain& c, std::string_view bytes)
{
    // append takes all or nothing, so the bytes are cut to the tail's free space first. With 28
    // bytes free and 30 to queue, 28 go here and 2 go into a new buffer.
    std::size_t const fits = std::min<std::size_t>(std::size_t(c.tail_space()), bytes.size());
    if (fits > 0)
    {
        ASSERT_TRUE(c.append(bytes.substr(0, fits)));
    }
    bytes.remove_prefix(fits);
    // Input that was empty or fitted in the tail stops here, so no buffer without bytes is pushed.
    if (bytes.empty()) return;
    int size = 0;
    // The requested length is a minimum, and size receives the real one, which can be larger: the
    // partial pop test asks for 130 and gets 136. That surplus becomes tail space.
    buffer_chain::owned_buffer b = c.allocate(std::max(int(bytes.size()), 128), size);
    std::memcpy(b.get(), bytes.data(), bytes.size());
    // size is the buffer's capacity and the last argument the bytes in use. Swapping them would
    // make tail_space and size wrong.
    c.push_back_buffer(std::move(b), size, int(bytes.size()));
}

// Joins the first n bytes into one string without popping them. An n beyond the chain's size
// yields what there is, so 10000 on a chain of 500 bytes gives 500.
std::string gathered(buffer_chain& c, int n)
{
    std::string out;
    for (auto const& b : c.gather(n)) out.append(static_cast<char const*>(b.data()), b.size());
    return out;
}

TEST(buffer_chain, append_needs_a_tail_with_room)
{
    buffer_chain c;
    EXPECT_EQ(c.tail_space(), 0);
    EXPECT_FALSE(c.append("x"));
    queue(c, std::string(100, 'a'));
    EXPECT_EQ(c.num_buffers(), 1);
    EXPECT_EQ(c.capacity(), 128);
    EXPECT_EQ(c.tail_space(), 28);
    // One byte too many is refused whole: the size stays 100 instead of growing to 128.
    EXPECT_FALSE(c.append(std::string(29, 'b')));
    EXPECT_EQ(c.size(), 100);
    EXPECT_TRUE(c.append(std::string(28, 'b')));
    EXPECT_EQ(c.num_buffers(), 1);
    EXPECT_EQ(c.size(), 128);
    EXPECT_EQ(c.tail_space(), 0);
}

TEST(buffer_chain, gather_points_into_the_buffers_and_cuts_the_last_one)
{
    buffer_chain c;
    queue(c, std::string(200, 'a'));
    queue(c, std::string(300, 'c'));
    ASSERT_EQ(c.num_buffers(), 2);
    // Held by value, so the pair can still be compared after the next gather, whatever that does
    // with its result.
    auto const whole_first = c.gather(200);
    ASSERT_EQ(whole_first.size(), 1u);
    // 450 takes all 200 bytes of the first buffer and 250 of the 300 in the second.
    auto const& v = c.gather(450);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].size(), 200u);
    EXPECT_EQ(v[1].size(), 250u);
    // No copy: the pairs point at the buffers' own bytes.
    EXPECT_EQ(v[0].data(), whole_first[0].data());
    EXPECT_EQ(gathered(c, 10000), std::string(200, 'a') + std::string(300, 'c'));
}

TEST(buffer_chain, a_partial_pop_keeps_the_rest_of_the_first_buffer)
{
    buffer_chain c;
    queue(c, std::string(130, 'a')); // 136 bytes: 6 of the b's join it
    // Six b's fill the first buffer to 136 and the other four start a new one of 128.
    queue(c, std::string(10, 'b'));
    ASSERT_EQ(c.num_buffers(), 2);
    // Leaves 30 a's and 6 b's in the first buffer. Capacity loses the popped prefix as well: 136 -
    // 100 = 36, plus 128 for the second buffer.
    c.pop_front(100);
    EXPECT_EQ(c.size(), 40);
    EXPECT_EQ(c.num_buffers(), 2);
    EXPECT_EQ(c.capacity(), 36 + 128);
    EXPECT_EQ(gathered(c, 40), std::string(30, 'a') + std::string(10, 'b'));
    c.pop_front(40);
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(c.capacity(), 0);
}

TEST(buffer_chain, a_front_buffer_goes_first_and_is_not_freed_by_the_chain)
{
    buffer_chain c;
    queue(c, "payload");
    std::string header = "HDR";
    // The chain points into header and does not own it, so the string must stay alive and unmoved
    // while it is queued.
    c.push_front_buffer(std::span<char>(header.data(), header.size()), 3);
    EXPECT_EQ(gathered(c, 100), "HDRpayload");
    // Crosses a buffer border: three bytes finish the header and two come off the payload.
    c.pop_front(5);
    EXPECT_EQ(gathered(c, 100), "yload");
    EXPECT_EQ(header, "HDR");
    c.clear();
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(c.num_buffers(), 0);
}

TEST(buffer_chain, a_released_buffer_is_reused_for_the_next_message_of_its_size)
{
    buffer_chain c;
    queue(c, std::string(16384, 'a'));
    // Gathering a single byte is enough to learn where the first buffer starts. The address is
    // only compared later, not read through, because the pop releases the buffer.
    char const* first = static_cast<char const*>(c.gather(1)[0].data());
    c.pop_front(16384);
    queue(c, std::string(16384, 'b'));
    EXPECT_EQ(static_cast<char const*>(c.gather(1)[0].data()), first);
}

// Hands out 16 KiB blocks and records which came back.
struct recording_allocator final : buffer_allocator_interface
{
    // The holder refers back to this allocator, so a test declares the pool before the chain;
    // locals are destroyed in reverse order and the chain can still return its blocks.
    disk_buffer_holder block(char fill)
    {
        blocks.push_back(std::make_unique<char[]>(default_block_size));
        std::memset(blocks.back().get(), fill, default_block_size);
        return disk_buffer_holder(*this, blocks.back().get());
    }
    // Only records the pointer. The memory stays in blocks, so an address is not handed out twice
    // and a returned pointer identifies its block.
    void free_buffer(char* buffer) override { freed.push_back(buffer); }
    void free_buffers(std::span<char*> buffers) override { freed.insert(freed.end(), buffers.begin(), buffers.end()); }

    std::vector<std::unique_ptr<char[]>> blocks;
    std::vector<char*> freed;
};

TEST(buffer_chain, a_disk_buffer_is_sent_in_place_and_returned_once_sent)
{
    recording_allocator pool;
    buffer_chain c;
    queue(c, "HDR");
    disk_buffer_holder block = pool.block('x');
    // Read before the move, since the holder gives up the block when it is pushed.
    char* const data = block.data();
    c.push_back_buffer(std::move(block), 1000);
    EXPECT_EQ(c.size(), 1003);
    // Nothing is appended behind the block's bytes.
    EXPECT_EQ(c.tail_space(), 0);
    // With no tail space behind the block, this starts a third buffer.
    queue(c, "next");

    auto const& v = c.gather(c.size());
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[1].data(), data);
    EXPECT_EQ(v[1].size(), 1000u);
    EXPECT_EQ(gathered(c, c.size()), "HDR" + std::string(1000, 'x') + "next");

    // Three header bytes and 500 of the block's 1000 go. A block that is partly sent must not
    // return to the pool, as its rest is still to be read.
    c.pop_front(503);
    EXPECT_TRUE(pool.freed.empty());
    EXPECT_EQ(gathered(c, 500), std::string(500, 'x'));
    c.pop_front(500);
    ASSERT_EQ(pool.freed.size(), 1u);
    EXPECT_EQ(pool.freed[0], data);

    // Cleared or destroyed with the chain, an unsent block goes back too.
    c.push_back_buffer(pool.block('y'), 10);
    c.clear();
    EXPECT_EQ(pool.freed.size(), 2u);
    {
        buffer_chain d;
        d.push_back_buffer(pool.block('z'), 10);
    }
    EXPECT_EQ(pool.freed.size(), 3u);
}

TEST(buffer_chain, serving_blocks_reuses_the_header_buffers_once_warm)
{
    recording_allocator pool;
    buffer_chain c;
    // Addresses of the header buffers used in the first round, which later rounds must find again.
    std::set<char const*> headers;
    for (int round = 0; round < 4; ++round)
    {
        // A write's worth of PIECE messages, then sent whole.
        for (int i = 0; i < 32; ++i)
        {
            // The previous message ended in a disk block with no tail space, so each header needs
            // a buffer of its own.
            queue(c, std::string(13, 'h'));
            if (round > 0)
            {
                // The header was queued last and its block is not yet pushed, so the last gathered
                // pair is the header's.
                EXPECT_TRUE(headers.count(static_cast<char const*>(c.gather(c.size()).back().data())) == 1);
            }
            else
                headers.insert(static_cast<char const*>(c.gather(c.size()).back().data()));
            c.push_back_buffer(pool.block('b'), default_block_size);
        }
        c.pop_front(c.size());
    }
    // All 32 headers are queued at once in the first round, so their addresses differ.
    EXPECT_EQ(headers.size(), 32u);
    EXPECT_EQ(pool.freed.size(), 4u * 32u);
}

// Random appends, front buffers, disk blocks and pops, checked against a deque of bytes.
TEST(buffer_chain, random_operations_match_a_plain_queue)
{
    std::mt19937 rng(7);
    recording_allocator pool;
    buffer_chain c;
    std::deque<char> model;
    std::vector<std::string> fronts;
    fronts.reserve(64); // the chain points into them
    // Running byte values make a lost, repeated or swapped piece show up in the comparison.
    char next = 0;
    for (int step = 0; step < 20000; ++step)
    {
        // Half the steps append, 5 adds a front buffer, 6 a disk block, and the rest pop. Once 64
        // front buffers are used up, 5 pops too.
        int const op = std::uniform_int_distribution<int>(0, 9)(rng);
        if (op < 5)
        {
            std::string bytes(std::size_t(std::uniform_int_distribution<int>(0, 700)(rng)), '\0');
            for (char& ch : bytes) ch = next++;
            queue(c, bytes);
            model.insert(model.end(), bytes.begin(), bytes.end());
        }
        else if (op == 5 && fronts.size() < 64)
        {
            fronts.emplace_back(std::size_t(std::uniform_int_distribution<int>(1, 40)(rng)), 'F');
            // May be 0 or less than the whole string; only the used prefix belongs to the stream,
            // so only that enters the model.
            int const used = std::uniform_int_distribution<int>(0, int(fronts.back().size()))(rng);
            c.push_front_buffer(std::span<char>(fronts.back().data(), fronts.back().size()), used);
            model.insert(model.begin(), fronts.back().begin(), fronts.back().begin() + used);
        }
        else if (op == 6)
        {
            disk_buffer_holder block = pool.block(0);
            int const used = std::uniform_int_distribution<int>(1, default_block_size)(rng);
            for (int i = 0; i < used; ++i) block.data()[i] = next++;
            // Copied into the model before the holder is moved away.
            model.insert(model.end(), block.data(), block.data() + used);
            c.push_back_buffer(std::move(block), used);
        }
        else
        {
            // Both ends are included, so popping nothing and popping everything are covered.
            int const n = std::uniform_int_distribution<int>(0, int(model.size()))(rng);
            std::string const expected(model.begin(), model.begin() + n);
            ASSERT_EQ(gathered(c, n), expected) << step;
            c.pop_front(n);
            model.erase(model.begin(), model.begin() + n);
        }
        ASSERT_EQ(c.size(), int(model.size()));
        ASSERT_GE(c.capacity(), c.size());
    }
    EXPECT_EQ(gathered(c, c.size()), std::string(model.begin(), model.end()));
    c.clear();
    // Every block handed out has come back, whether sent in full or dropped by clear.
    EXPECT_EQ(pool.freed.size(), pool.blocks.size());
}

} // namespace
} // namespace quillon::aux
