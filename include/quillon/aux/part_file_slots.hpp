// The bookkeeping both part-file classes share: which slot of the file holds which piece, and
// the big-endian header that records it on disk.
#pragma once

#include "quillon/strong_typedef.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace quillon::aux {

class part_file_slots
{
public:
    part_file_slots(int num_pieces, int piece_size) noexcept;

    // 8 bytes plus 4 per piece, rounded up to 1 KiB.
    static int header_size_for(int num_pieces) noexcept;
    int header_size() const noexcept { return m_header_size; }
    int num_pieces() const noexcept { return m_num_pieces; }
    int piece_size() const noexcept { return m_piece_size; }

    // Takes over the slots a header read from disk names. A header of another piece count or
    // size, or a short one, is ignored; so are slots out of range, and a slot a header names for
    // a second piece (that piece counts as not stored, so two pieces never share bytes).
    void load_header(std::span<char const> header);
    // header_size() bytes: counts, then every piece's slot or -1, then zeros.
    std::vector<char> make_header() const;

    std::optional<int> slot_of(piece_index_t piece) const;
    // The piece's slot, assigning the lowest free one (or a new one) when it has none.
    int assign_slot(piece_index_t piece);
    // Forgets the piece; its slot becomes free.
    void free_piece(piece_index_t piece);

    // Where byte offset of the piece in slot lies in the file.
    std::int64_t position(int slot, std::int64_t offset) const noexcept
    {
        return m_header_size + std::int64_t{slot} * m_piece_size + offset;
    }

    // The pieces that cover [file_offset, file_offset + file_size) of the torrent, in order:
    // f(piece, offset in the piece, position in the range, bytes of the range in the piece); f
    // returns false to stop.
    template <typename F>
    void for_each_piece_of_range(std::int64_t file_offset, std::int64_t file_size, F&& f) const
    {
        std::int64_t const piece_size = m_piece_size;
        auto const first = static_cast<std::int32_t>(file_offset / piece_size);
        auto const end = static_cast<std::int32_t>((file_offset + file_size + piece_size - 1) / piece_size);
        std::int64_t position = 0;
        std::int64_t left = file_size;
        std::int64_t offset = file_offset % piece_size;
        for (piece_index_t piece(first); piece < piece_index_t(end); ++piece, offset = 0)
        {
            auto const count = static_cast<int>(std::min(left, piece_size - offset));
            if (!f(piece, offset, position, count)) return;
            position += count;
            left -= count;
        }
    }

    bool empty() const noexcept { return m_piece_map.empty(); }
    bool dirty() const noexcept { return m_dirty; }
    void set_clean() noexcept { m_dirty = false; }
    std::vector<int> const& free_slots() const noexcept { return m_free_slots; }
    int allocation_mark() const noexcept { return m_allocation_mark; }

private:
    int m_num_pieces;
    int m_piece_size;
    int m_header_size;
    std::unordered_map<piece_index_t, int> m_piece_map;
    std::vector<int> m_free_slots;
    int m_allocation_mark = 0;
    bool m_dirty = false;
};

} // namespace quillon::aux
