// Filling the per-file table of passed bytes from the piece picker, and adding the blocks of
// pieces in progress to a copy of it.
#include "quillon/aux/file_progress.hpp"

#include "quillon/aux/torrent_peer.hpp"
#include "quillon/peer_connection_interface.hpp"

namespace quillon::aux {

// Counts the bytes of passed pieces for each file, and their sum over the files that are not
// padding. init fills the table from the pieces the picker has, credit adds bytes to a file,
// take_back removes a piece's bytes, and clear empties the table so that init can fill it again.
// add_partial_pieces works on a separate vector and adds the blocks of unfinished pieces, asking
// requested_block_bytes how much of a requested block has arrived.
void file_progress::init(piece_picker const& picker, file_storage const& files)
{
    if (!m_bytes.empty()) return;
    m_bytes.assign(std::size_t(files.num_files()), 0);
    std::int64_t const total = files.total_size();
    int const piece_length = files.piece_length();
    file_index_t file{0};
    for (piece_index_t p{0}; p < piece_index_t(files.num_pieces()); ++p)
    {
        std::int64_t const start = std::int64_t(static_cast<int>(p)) * piece_length;
        while (file < files.end_file() && start - files.file_offset(file) >= files.file_size(file)) ++file;
        if (!picker.is_had(p)) continue;
        // The last piece can be short: with 100 bytes in pieces of 32, piece 3 starts at 96 and
        // has 4 left.
        std::int64_t remaining = std::min<std::int64_t>(total - start, piece_length);
        // The first file may be entered partway, later ones start at 0. With files of 10 and 50
        // bytes and pieces of 16, piece 1 begins 6 bytes into the second file.
        std::int64_t in_file = start - files.file_offset(file);
        for (file_index_t f = file; remaining > 0 && f < files.end_file(); ++f)
        {
            std::int64_t const n = std::min(files.file_size(f) - in_file, remaining);
            credit(files, f, n);
            remaining -= n;
            in_file = 0;
        }
    }
}

bool file_progress::credit(file_storage const& files, file_index_t file, std::int64_t n)
{
    auto& count = m_bytes[std::size_t(static_cast<int>(file))];
    count += n;
    if (files.pad_file_at(file)) return false;
    m_total_on_disk += n;
    std::int64_t const size = files.file_size(file);
    // True when this call brings the file to its full size, as from 60 to 100 of 100, and not for
    // additions after that. An empty file has no such step, so it reports true each time.
    return count >= size && (count - n < size || size == 0);
}

// Expects a piece that was credited before; otherwise the counts fall too low.
void file_progress::take_back(file_storage const& files, piece_index_t piece)
{
    if (m_bytes.empty()) return;
    for_each_slice(files, piece, [&](file_index_t f, std::int64_t n) {
        m_bytes[std::size_t(static_cast<int>(f))] -= n;
        if (!files.pad_file_at(f)) m_total_on_disk -= n;
    });
}

void file_progress::clear()
{
    m_total_on_disk = 0;
    m_bytes = {};
}

int requested_block_bytes(piece_picker::block_entry const& entry, piece_block block)
{
    if (entry.peer == nullptr || entry.peer->connection == nullptr) return 0;
    std::optional<piece_block_progress> const p = entry.peer->connection->downloading_piece_progress();
    // Of the blocks requested from a peer, just the one it is now receiving has bytes to count.
    if (!p || p->piece_index != block.piece_index || p->block_index != block.block_index) return 0;
    return p->bytes_downloaded;
}

void add_partial_pieces(piece_picker const& picker, file_storage const& files, std::vector<std::int64_t>& progress)
{
    if (progress.size() != std::size_t(files.num_files())) return;
    std::int64_t const block_size = std::min(files.piece_length(), piece_picker::default_block_size);
    for (piece_picker::download_entry const& entry : picker.download_queue())
    {
        // A passed piece is in the table already, also while its blocks are still being written.
        if (entry.passed || picker.is_had(entry.piece)) continue;
        std::int64_t offset = std::int64_t(static_cast<int>(entry.piece)) * files.piece_length();
        file_index_t file = files.file_index_at_offset(offset);
        auto const blocks = picker.blocks_of(entry);
        int const num_blocks = picker.blocks_in_piece(entry.piece);
        for (int j = 0; j < num_blocks; ++j, offset += block_size)
        {
            while (file < files.end_file() && offset >= files.file_offset(file) + files.file_size(file)) ++file;
            auto const& b = blocks[std::size_t(j)];
            std::int64_t bytes = 0;
            if (b.state == piece_picker::block_requested)
                bytes = requested_block_bytes(b, piece_block{entry.piece, j});
            else if (b.state == piece_picker::block_writing || b.state == piece_picker::block_finished)
                bytes = block_size;
            std::int64_t at = offset;
            for (file_index_t f = file; bytes > 0 && f < files.end_file(); ++f)
            {
                // A block of 16384 bytes with 10000 left in its first file gives 10000 there and
                // 6384 to the next. At the torrent's end the files run out, which trims a short
                // last block.
                std::int64_t const n = std::min(bytes, files.file_offset(f) + files.file_size(f) - at);
                if (n <= 0) continue;
                progress[std::size_t(static_cast<int>(f))] += n;
                bytes -= n;
                at += n;
            }
        }
    }
}

} // namespace quillon::aux
