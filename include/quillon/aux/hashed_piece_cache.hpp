// Whole pieces the positional back end read from disk to hash, kept a little while for the reads
// that follow: a seed-mode seeder hashes a piece before it serves the piece's blocks, which are
// then copied from here instead of being read from the files a second time. The owner drops a
// piece's entry when the piece is written or cleared, and a storage's entries before its files
// move, close, change or go.
#pragma once

#include "quillon/disk_buffer_holder.hpp"
#include "quillon/disk_interface.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace quillon::aux {

class disk_buffer_pool;

class hashed_piece_cache
{
public:
    // The bytes of the pieces kept at most; the oldest go first.
    static constexpr std::int64_t max_bytes = 16 * 1024 * 1024;

    // `data` holds the piece's first `size` bytes.
    void insert(storage_index_t storage, piece_index_t piece, std::unique_ptr<char[]> data, int size);
    // True when the piece's bytes [offset, offset + length) are kept: they are copied into a buffer
    // of `pool`, and `out` stays empty when none could be had.
    bool read(storage_index_t storage, piece_index_t piece, int offset, int length, disk_buffer_pool& pool,
              disk_buffer_holder& out);
    void drop_piece(storage_index_t storage, piece_index_t piece);
    void drop_storage(storage_index_t storage);

private:
    struct entry
    {
        storage_index_t storage{0};
        piece_index_t piece{0};
        std::unique_ptr<char[]> data;
        int size = 0;
    };

    template <typename Pred>
    void drop_if(Pred pred);

    std::mutex m_mutex;
    // Oldest first.
    std::deque<entry> m_entries;
    std::int64_t m_bytes = 0;
    // Lets writes, which drop their piece's entry, skip the lock while nothing is kept.
    std::atomic<int> m_count{0};
};

} // namespace quillon::aux
