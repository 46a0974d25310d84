// A socket's packets by 16-bit sequence number: those sent and not yet acknowledged, or those
// received ahead of order.
#pragma once

#include <cstdint>
#include <memory>

#include "quillon/aux/utp_packet.hpp"

namespace quillon::aux {

class packet_ring
{
public:
    // The packet under sequence number i, still owned by the ring, or null.
    utp_packet* at(std::uint32_t i) const noexcept;
    // Stores p under i and gives back what was stored there; a null p removes.
    packet_ptr insert(std::uint32_t i, packet_ptr p);
    packet_ptr remove(std::uint32_t i) noexcept;
    // Grows to at least n entries, keeping every packet under its number.
    void reserve(std::uint32_t n);

    std::uint32_t capacity() const noexcept { return m_capacity; }
    std::uint32_t size() const noexcept { return m_count; }
    bool empty() const noexcept { return m_count == 0; }
    // The lowest number in use and one past the highest, both 16-bit.
    std::uint32_t first() const noexcept { return m_first; }
    std::uint32_t last() const noexcept { return m_last; }

private:
    std::unique_ptr<packet_ptr[]> m_storage;
    std::uint32_t m_capacity = 0;
    std::uint32_t m_count = 0;
    std::uint32_t m_first = 0;
    std::uint32_t m_last = 0;
};

} // namespace quillon::aux
