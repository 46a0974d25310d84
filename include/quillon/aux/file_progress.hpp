// Bytes of passed pieces per file, kept up to date as pieces pass, so that per-file progress is a
// copy and a file is known complete the moment its last piece passes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quillon/aux/piece_picker.hpp"
#include "quillon/file_storage.hpp"

namespace quillon::aux {

class file_progress
{
public:
    // Fills the table from the pieces the picker has, unless it is already filled.
    void init(piece_picker const& picker, file_storage const& files);

    // Adds one passed piece; `completed(file)` runs for every file other than a pad file that the
    // piece completes. Does nothing before init.
    template <typename Completed>
    void update(file_storage const& files, piece_index_t piece, Completed&& completed);
    // Takes a passed piece back out: it did not reach the disk after all. Does nothing before init.
    void take_back(file_storage const& files, piece_index_t piece);

    // One count per file, pad files included.
    void export_progress(std::vector<std::int64_t>& out) const { out.assign(m_bytes.begin(), m_bytes.end()); }
    void clear();

    bool empty() const noexcept { return m_bytes.empty(); }
    // Counted bytes outside pad files.
    std::int64_t total_on_disk() const noexcept { return m_total_on_disk; }

private:
    // Adds n bytes to the file; true when that made a file other than a pad file complete, which
    // an empty file is with every piece it lies in.
    bool credit(file_storage const& files, file_index_t file, std::int64_t n);
    // Calls slice(file, bytes) for every file the piece covers, in order.
    template <typename Slice>
    static void for_each_slice(file_storage const& files, piece_index_t piece, Slice&& slice);

    std::vector<std::int64_t> m_bytes;
    std::int64_t m_total_on_disk = 0;
};

// Bytes of a requested block that have arrived: only while the connection of the peer it was
// asked from is receiving that very block, else none.
int requested_block_bytes(piece_picker::block_entry const& entry, piece_block block);

// Adds the blocks of pieces in progress, neither had nor passed, to `progress` (one count per
// file): written and finished blocks whole, a requested one by what has arrived of it. A block
// over a file end is split between the files.
void add_partial_pieces(piece_picker const& picker, file_storage const& files, std::vector<std::int64_t>& progress);

template <typename Slice>
void file_progress::for_each_slice(file_storage const& files, piece_index_t piece, Slice&& slice)
{
    std::int64_t start = std::int64_t(static_cast<int>(piece)) * files.piece_length();
    std::int64_t remaining = files.piece_size(piece);
    if (remaining <= 0) return;
    for (file_index_t f = files.file_index_at_offset(start); remaining > 0 && f < files.end_file(); ++f)
    {
        std::int64_t const n = std::min(files.file_offset(f) + files.file_size(f) - start, remaining);
        // An empty file inside the piece gets its slice of nothing.
        if (n < 0) continue;
        slice(f, n);
        remaining -= n;
        start += n;
    }
}

template <typename Completed>
void file_progress::update(file_storage const& files, piece_index_t piece, Completed&& completed)
{
    if (m_bytes.empty()) return;
    for_each_slice(files, piece, [&](file_index_t f, std::int64_t n) {
        if (credit(files, f, n)) completed(f);
    });
}

} // namespace quillon::aux
