// The memory-mapped back end's blocks on their way to disk.
#include "quillon/aux/store_buffer.hpp"

#include <cstdint>

namespace quillon::aux {

// Tracks the blocks waiting to be written, keyed by storage, piece and offset, and tells writers
// when too many are held. An insert and an erase both pass the new block count to the watermark,
// under the same mutex that guards the table. take_hash settles who hashes a block.
std::size_t torrent_location_hash::operator()(torrent_location const& l) const noexcept
{
    // Going through uint32_t keeps a negative value from spreading its sign over the upper 32
    // bits.
    auto const a = static_cast<std::uint64_t>(static_cast<std::uint32_t>(static_cast<int>(l.storage)));
    auto const b = static_cast<std::uint64_t>(static_cast<std::uint32_t>(static_cast<int>(l.piece)));
    auto const c = static_cast<std::uint64_t>(static_cast<std::uint32_t>(l.offset));
    // Offsets are multiples of 16 KiB; the piece and storage fill the bits they leave.
    std::uint64_t h = (b << 32) ^ (c >> 14) ^ (a * 0x9E3779B97F4A7C15ull);
    h ^= h >> 29;
    return static_cast<std::size_t>(h * 0xBF58476D1CE4E5B9ull);
}

store_buffer::store_buffer(boost::asio::io_context& ios) : m_watermark(ios)
{
    m_store.max_load_factor(1.0f);
    m_store.reserve(8);
}

void store_buffer::set_max(int max_blocks)
{
    std::lock_guard lock(m_mutex);
    m_watermark.set_max(max_blocks);
}

// Returns whether the writer should hold back, judged with the new block counted.
bool store_buffer::insert(torrent_location loc, char const* buffer, std::shared_ptr<disk_observer> const& observer)
{
    std::lock_guard lock(m_mutex);
    m_store.emplace(loc, buffered_block{buffer});
    return m_watermark.has_back_pressure(static_cast<int>(m_store.size()), observer);
}

void store_buffer::erase(torrent_location loc)
{
    std::lock_guard lock(m_mutex);
    m_store.erase(loc);
    m_watermark.check_level(static_cast<int>(m_store.size()));
}

bool store_buffer::take_hash(torrent_location loc)
{
    std::lock_guard lock(m_mutex);
    auto const it = m_store.find(loc);
    // The test and the claim share one lock, so two callers cannot both get the block; an absent
    // or already claimed one yields false.
    if (it == m_store.end() || it->second.hashed_by != block_hasher::nobody) return false;
    it->second.hashed_by = block_hasher::write;
    return true;
}

int store_buffer::size() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_store.size());
}

} // namespace quillon::aux
