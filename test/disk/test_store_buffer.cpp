/*
 * Tests a table of blocks waiting to be written, keyed by location, which keeps pointers to the
 * callers' memory and not copies. Inserting reports when the limit is reached, and erasing enough
 * entries posts the observer's call to the io_context, so a test has to poll to see it. Lookups
 * pass the block to a callback, and erase() must not return while such a callback still uses that
 * block, which the last test checks with threads. Another test follows how a write and a hash job
 * settle which of them hashes a block.
 */
#include "quillon/aux/store_buffer.hpp"

#include "counting_observer.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace quillon::aux {
namespace {

using test::counting_observer;

torrent_location at(int piece, int offset) { return {storage_index_t(0), piece_index_t(piece), offset}; }

TEST(store_buffer, back_pressure_at_the_limit_released_at_three_quarters)
{
    boost::asio::io_context ios;
    store_buffer sb(ios);
    // max_queued_disk_bytes of 1 MiB: 64 blocks.
    sb.set_max(1048576 / 16384);
    auto const observer = std::make_shared<counting_observer>();
    // One byte serves for all 64 entries, as they are told apart by location and not by pointer.
    char const block[1] = {};
    for (int i = 0; i < 63; ++i) EXPECT_FALSE(sb.insert(at(i, 0), block, observer)) << i;
    // The 64th block reaches the limit: it is still stored, but the result tells the caller to
    // hold back.
    EXPECT_TRUE(sb.insert(at(63, 0), block, observer));
    // Erasing 63 down to 49 leaves 49 entries, one above three quarters of 64, so nothing is
    // posted yet. Erasing 48 next leaves 48 and triggers the release.
    for (int i = 63; i > 48; --i) sb.erase(at(i, 0));
    EXPECT_EQ(ios.poll(), 0u);
    sb.erase(at(48, 0));
    EXPECT_EQ(observer->calls, 0); // posted, never called under the lock
    // The empty poll above stopped the context, so it must be restarted before the posted call can
    // run.
    ios.restart();
    ios.poll();
    EXPECT_EQ(observer->calls, 1);
    // The last entry going without back pressure posts nothing.
    for (int i = 47; i >= 0; --i) sb.erase(at(i, 0));
    ios.restart();
    EXPECT_EQ(ios.poll(), 0u);
}

TEST(store_buffer, lookups_see_buffered_blocks_and_a_second_write_shares_the_first_entry)
{
    boost::asio::io_context ios;
    store_buffer sb(ios);
    sb.set_max(100);
    char const first[2] = {'a', 'b'};
    char const second[2] = {'c', 'd'};
    sb.insert(at(1, 16384), first, nullptr);
    sb.insert(at(1, 16384), second, nullptr);
    EXPECT_EQ(sb.size(), 1);

    char const* seen = nullptr;
    EXPECT_TRUE(sb.get(at(1, 16384), [&](char const* b) { seen = b; }));
    // The pointer of the first insert stays; the second is not taken over.
    EXPECT_EQ(seen, first);
    EXPECT_FALSE(sb.get(at(1, 0), [&](char const*) { ADD_FAILURE(); }));

    struct row
    {
        torrent_location a, b;
        int expected;
    };
    for (auto const& r : {row{at(1, 0), at(1, 16384), 1}, row{at(1, 16384), at(1, 32768), 2},
                          row{at(1, 16384), at(1, 16384), 3}, row{at(2, 0), at(2, 16384), 0}})
    {
        // A null pointer stands for a block that is not buffered. The result adds 2 for the first
        // and 1 for the second, so with only offset 16384 of piece 1 present, asking for 0 and
        // 16384 gives 1.
        int const got = sb.get2(r.a, r.b, [](char const* x, char const* y) { return (x ? 2 : 0) | (y ? 1 : 0); });
        EXPECT_EQ(got, r.expected);
    }

    // Both writes of the block finish; the second finds the entry gone and leaves things be.
    sb.erase(at(1, 16384));
    sb.erase(at(1, 16384));
    EXPECT_EQ(sb.size(), 0);
}

TEST(store_buffer, the_first_to_hash_a_buffered_block_is_remembered)
{
    boost::asio::io_context ios;
    store_buffer sb(ios);
    sb.set_max(100);
    char const block[1] = {};
    using hasher_of = store_buffer::block_hasher;
    // An empty result means there is no entry, which differs from an entry that nobody has hashed.
    auto const hashed_by = [&](torrent_location loc) {
        std::optional<hasher_of> seen;
        sb.get_entry(loc, [&](store_buffer::buffered_block& b) { seen = b.hashed_by; });
        return seen;
    };

    // The write comes first: it hashes, once.
    sb.insert(at(0, 0), block, nullptr);
    EXPECT_EQ(hashed_by(at(0, 0)), hasher_of::nobody);
    // The first call claims the hash and marks the entry as hashed by the write, so a second call
    // is refused.
    EXPECT_TRUE(sb.take_hash(at(0, 0)));
    EXPECT_FALSE(sb.take_hash(at(0, 0)));
    EXPECT_EQ(hashed_by(at(0, 0)), hasher_of::write);

    // A hash job comes first: the write leaves the block alone.
    sb.insert(at(0, 16384), block, nullptr);
    // The hash job marks the entry directly, and take_hash() must then leave that mark alone.
    sb.get_entry(at(0, 16384), [](store_buffer::buffered_block& b) { b.hashed_by = hasher_of::hash_job; });
    EXPECT_FALSE(sb.take_hash(at(0, 16384)));
    EXPECT_EQ(hashed_by(at(0, 16384)), hasher_of::hash_job);

    // Nothing buffered, nothing to hash.
    EXPECT_FALSE(sb.take_hash(at(5, 0)));
    EXPECT_FALSE(hashed_by(at(5, 0)));
}

TEST(store_buffer, a_block_is_never_freed_while_a_reader_copies_it)
{
    boost::asio::io_context ios;
    store_buffer sb(ios);
    // Well above the 64 blocks in use, so back pressure plays no part here.
    sb.set_max(1000);
    constexpr int blocks = 64;
    constexpr std::size_t size = 256;
    std::atomic<bool> bad{false};
    std::atomic<int> done_writers{0};
    // Writers: put a block, then erase and overwrite ("free") it, as a finished write does.
    auto writer = [&](int first) {
        std::vector<std::array<char, size>> buffers(blocks);
        for (int round = 0; round < 200; ++round)
        {
            // Steps of two give one writer the even blocks and the other the odd ones, so they
            // never share a location.
            for (int i = first; i < blocks; i += 2)
            {
                auto& b = buffers[static_cast<std::size_t>(i)];
                // Filled before the insert, since a reader may copy the block as soon as it is in
                // the table.
                b.fill(static_cast<char>(i));
                sb.insert(at(i, 0), b.data(), nullptr);
            }
            for (int i = first; i < blocks; i += 2)
            {
                // The order matters: once erase() returns, no reader may still be copying, so the
                // memory can be reused. The 'x' written next lies outside the block values 0 to
                // 63, so a reader that catches it shows up.
                sb.erase(at(i, 0));
                buffers[static_cast<std::size_t>(i)].fill('x');
            }
        }
        ++done_writers;
    };
    // Each reader copies inside the callback and checks afterwards. Comparing both the first and
    // the last byte also reveals an overwrite that began midway through the copy.
    auto reader = [&] {
        std::array<char, size> copy;
        // The 2 must match the number of writer threads, or the readers stop early or never.
        while (done_writers < 2)
            for (int i = 0; i < blocks; ++i)
                if (sb.get(at(i, 0), [&](char const* b) { std::memcpy(copy.data(), b, size); }))
                    if (copy[0] != static_cast<char>(i) || copy[size - 1] != static_cast<char>(i)) bad = true;
    };
    std::thread r1(reader);
    std::thread r2(reader);
    std::thread w1(writer, 0);
    std::thread w2(writer, 1);
    for (auto* t : {&w1, &w2, &r1, &r2}) t->join();
    EXPECT_FALSE(bad);
    EXPECT_EQ(sb.size(), 0);
}

} // namespace
} // namespace quillon::aux
