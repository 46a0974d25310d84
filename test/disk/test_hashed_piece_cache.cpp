/*
 * Checks that the cache of hashed pieces answers reads from the bytes handed to insert(), and that
 * it drops pieces on request, on replacement and when space runs out. Each test fills a piece with
 * one letter, so the first byte read back tells which insert() it came from, and 0 stands for a
 * miss. Reads go through cache_reads, whose pool supplies the buffer that a hit is copied into.
 */
#include "quillon/aux/hashed_piece_cache.hpp"

#include "quillon/aux/disk_buffer_pool.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace quillon::aux {
namespace {

std::unique_ptr<char[]> piece_of(char fill, int size)
{
    std::unique_ptr<char[]> data(new char[static_cast<std::size_t>(size)]);
    std::memset(data.get(), fill, static_cast<std::size_t>(size));
    return data;
}

struct cache_reads
{
    hashed_piece_cache cache;
    disk_buffer_pool pool;

    // The first byte read, or 0 when the range is not kept.
    char first_byte(int storage, int piece, int offset = 0, int length = 16384)
    {
        // The holder gives its buffer up on return, so a byte is returned and not a pointer.
        disk_buffer_holder out;
        if (!cache.read(storage_index_t(storage), piece_index_t(piece), offset, length, pool, out)) return 0;
        EXPECT_TRUE(out);
        return out.data()[0];
    }
};

TEST(hashed_piece_cache, reads_inside_a_kept_piece_are_copied_and_others_miss)
{
    cache_reads c;
    c.cache.insert(storage_index_t(0), piece_index_t(3), piece_of('a', 40000), 40000);
    struct row
    {
        int storage, piece, offset, length;
        char expected;
    };
    // The second row ends exactly at the end, 23616 + 16384 = 40000; the third goes one byte
    // beyond, which refuses the whole read instead of shortening it.
    row const rows[] = {
        {0, 3, 0, 16384, 'a'}, {0, 3, 23616, 16384, 'a'}, {0, 3, 23617, 16384, 0}, // past the end
        {0, 3, -1, 16384, 0},  {0, 2, 0, 16384, 0},       {1, 3, 0, 16384, 0},
    };
    for (auto const& r : rows)
        EXPECT_EQ(c.first_byte(r.storage, r.piece, r.offset, r.length), r.expected)
            << r.storage << " " << r.piece << " " << r.offset;
}

TEST(hashed_piece_cache, writes_clears_and_file_operations_drop_what_they_change)
{
    cache_reads c;
    for (int storage : {0, 1})
        for (int piece : {0, 1})
            c.cache.insert(storage_index_t(storage), piece_index_t(piece), piece_of('x', 16384), 16384);
    c.cache.drop_piece(storage_index_t(0), piece_index_t(1));
    EXPECT_EQ(c.first_byte(0, 1), 0);
    EXPECT_EQ(c.first_byte(0, 0), 'x');
    c.cache.drop_storage(storage_index_t(1));
    EXPECT_EQ(c.first_byte(1, 0), 0);
    EXPECT_EQ(c.first_byte(1, 1), 0);
    EXPECT_EQ(c.first_byte(0, 0), 'x');

    // Hashed again: the newer bytes replace the older.
    c.cache.insert(storage_index_t(0), piece_index_t(0), piece_of('y', 16384), 16384);
    EXPECT_EQ(c.first_byte(0, 0), 'y');
}

TEST(hashed_piece_cache, the_oldest_pieces_make_room_and_oversized_ones_are_not_kept)
{
    cache_reads c;
    constexpr int size = 4 * 1024 * 1024;
    static_assert(hashed_piece_cache::max_bytes == 4 * size);
    // Four pieces of 4 MiB fill the 16 MiB, so the fifth insert has to drop piece 0.
    for (int piece = 0; piece < 5; ++piece)
        c.cache.insert(storage_index_t(0), piece_index_t(piece), piece_of(static_cast<char>('a' + piece), size), size);
    EXPECT_EQ(c.first_byte(0, 0), 0);
    for (int piece = 1; piece < 5; ++piece) EXPECT_EQ(c.first_byte(0, piece), 'a' + piece) << piece;

    // One byte over the whole limit: the piece is refused, and piece 4 is still there afterwards.
    int const too_big = static_cast<int>(hashed_piece_cache::max_bytes) + 1;
    c.cache.insert(storage_index_t(0), piece_index_t(9), piece_of('z', too_big), too_big);
    EXPECT_EQ(c.first_byte(0, 9), 0);
    EXPECT_EQ(c.first_byte(0, 4), 'e');
}

} // namespace
} // namespace quillon::aux
