// Slot assignment and the part-file header format.
#include "quillon/aux/part_file_slots.hpp"

#include <algorithm>

#include "quillon/aux/big_endian.hpp"

namespace quillon::aux {

part_file_slots::part_file_slots(int num_pieces, int piece_size) noexcept
    : m_num_pieces(num_pieces), m_piece_size(piece_size), m_header_size(header_size_for(num_pieces))
{}

// Two 4-byte fields and one 4-byte slot number for each piece, rounded up to a multiple of 1024.
// 254 pieces need 8 + 1016 = 1024 bytes and get 1024; 255 need 1028 and get 2048.
int part_file_slots::header_size_for(int num_pieces) noexcept { return (num_pieces * 4 + 1031) & ~1023; }

void part_file_slots::load_header(std::span<char const> header)
{
    // A header that is too short, or written for another piece count or piece size, is ignored and
    // leaves the table as it was.
    if (header.size() < static_cast<std::size_t>(m_header_size)) return;
    if (read_u32(header.data()) != static_cast<std::uint32_t>(m_num_pieces)
        || read_u32(header.data() + 4) != static_cast<std::uint32_t>(m_piece_size))
        return;
    // A set bit: the slot holds no piece.
    std::vector<bool> free(static_cast<std::size_t>(m_num_pieces), true);
    for (int i = 0; i < m_num_pieces; ++i)
    {
        auto const slot = static_cast<std::int32_t>(read_u32(header.data() + 8 + 4 * i));
        // A piece without a slot is stored as -1 and is skipped here, as is a slot number out of
        // range.
        if (slot < 0 || slot >= m_num_pieces) continue;
        // Two pieces must not share a slot, so the first one in piece order keeps it and a later
        // claim is dropped.
        if (!free[static_cast<std::size_t>(slot)]) continue;
        m_allocation_mark = std::max(m_allocation_mark, slot + 1);
        free[static_cast<std::size_t>(slot)] = false;
        m_piece_map[piece_index_t(i)] = slot;
    }
    // Gaps below the mark can be used again: with pieces in slots 0 and 3 the mark is 4, and slots
    // 1 and 2 become free.
    for (int slot = 0; slot < m_allocation_mark; ++slot)
    {
        if (free[static_cast<std::size_t>(slot)]) m_free_slots.push_back(slot);
    }
}

std::vector<char> part_file_slots::make_header() const
{
    // Filled with zeros, so the padding behind the last slot number has a defined content.
    std::vector<char> header(static_cast<std::size_t>(m_header_size), 0);
    char* out = header.data();
    write_u32(out, static_cast<std::uint32_t>(m_num_pieces));
    write_u32(out, static_cast<std::uint32_t>(m_piece_size));
    for (int i = 0; i < m_num_pieces; ++i)
    {
        auto const found = m_piece_map.find(piece_index_t(i));
        std::int32_t const slot = found == m_piece_map.end() ? -1 : found->second;
        write_u32(out, static_cast<std::uint32_t>(slot));
    }
    return header;
}

std::optional<int> part_file_slots::slot_of(piece_index_t piece) const
{
    auto const found = m_piece_map.find(piece);
    if (found == m_piece_map.end()) return std::nullopt;
    return found->second;
}

// A piece that has a slot keeps it, and the table is not marked dirty. Otherwise the front of the
// free list is used before the mark grows, so holes are filled before the file gets longer.
int part_file_slots::assign_slot(piece_index_t piece)
{
    if (auto const slot = slot_of(piece)) return *slot;
    int slot = m_allocation_mark;
    if (m_free_slots.empty())
        ++m_allocation_mark;
    else
    {
        slot = m_free_slots.front();
        m_free_slots.erase(m_free_slots.begin());
    }
    m_piece_map[piece] = slot;
    m_dirty = true;
    return slot;
}

// Only the table changes; the data stays in the file until the slot is given to another piece and
// overwritten. Freeing a piece that has no slot does nothing.
void part_file_slots::free_piece(piece_index_t piece)
{
    auto const found = m_piece_map.find(piece);
    if (found == m_piece_map.end()) return;
    m_free_slots.push_back(found->second);
    m_piece_map.erase(found);
    m_dirty = true;
}

} // namespace quillon::aux
