// The sequence-numbered packet ring of a uTP socket.
#include "quillon/aux/packet_ring.hpp"

#include "quillon/aux/precedes_wrapped.hpp"

namespace quillon::aux {

namespace {
constexpr std::uint32_t seq_mask = 0xffff;
} // namespace

// The masked distance from m_first works across the wrap: with m_first at 0xfffe, number 2 is at
// distance 4. While nothing is allocated the capacity is 0, so each lookup gives null.
utp_packet* packet_ring::at(std::uint32_t i) const noexcept
{
    if (((i - m_first) & seq_mask) >= m_capacity) return nullptr;
    return m_storage[i & (m_capacity - 1)].get();
}

// Returns the packet that was stored under the same number, or null if there was none. Inserting
// null removes the entry instead.
packet_ptr packet_ring::insert(std::uint32_t i, packet_ptr p)
{
    i &= seq_mask;
    if (!p) return remove(i);

    if (m_count == 0)
    {
        m_first = i;
        m_last = (i + 1) & seq_mask;
    }
    else
    {
        bool const outside = ((i - m_first) & seq_mask) >= m_capacity;
        if (outside && precedes_wrapped(i, m_first, seq_mask))
        {
            // Entries just below first may be free already: use them before growing.
            std::uint32_t free_slots = 0;
            std::uint32_t const first_slot = m_first & (m_capacity - 1);
            std::uint32_t slot = (m_first - 1) & (m_capacity - 1);
            while (slot != first_slot && !m_storage[slot])
            {
                ++free_slots;
                slot = (slot - 1) & (m_capacity - 1);
            }
            std::uint32_t const below = (m_first - i) & seq_mask;
            // The window must be extended downwards. With 16 slots and packets 100 to 109 there
            // are 6 free slots below 100: 95 fits as it is, while 92 needs 16 - 6 + 8 = 18 and so
            // 32 slots. Growing comes before m_first moves, because reserve derives each packet's
            // number from the old m_first; starting from 92 it would take packet 108 for 92.
            if (below > free_slots) reserve(m_capacity - free_slots + below);
            m_first = i;
        }
        else if (outside)
        {
            reserve(((i - m_first) & seq_mask) + 1);
        }
        // m_last is one past the highest number held, so it moves only when i lies at or beyond
        // it.
        if (precedes_wrapped(m_last, i + 1, seq_mask)) m_last = (i + 1) & seq_mask;
    }

    if (m_capacity == 0) reserve(16);

    packet_ptr& entry = m_storage[i & (m_capacity - 1)];
    bool const was_empty = !entry;
    std::swap(entry, p);
    if (m_count == 0) m_first = i;
    if (was_empty) ++m_count;
    return p;
}

packet_ptr packet_ring::remove(std::uint32_t i) noexcept
{
    i &= seq_mask;
    if (((i - m_first) & seq_mask) >= m_capacity) return nullptr;

    packet_ptr p = std::move(m_storage[i & (m_capacity - 1)]);
    if (p)
    {
        --m_count;
        // An empty ring has equal ends; the next insert starts a new range at its own number.
        if (m_count == 0) m_last = m_first;
    }

    if (i == m_first && m_count != 0)
    {
        m_first = (m_first + 1) & seq_mask;
        // Skips the gaps up to the next packet held, so that m_first names a real entry again. The
        // step count bounds the walk to one round of the ring.
        for (std::uint32_t steps = 0; steps < m_capacity && !m_storage[m_first & (m_capacity - 1)]; ++steps)
            m_first = (m_first + 1) & seq_mask;
    }

    if (((i + 1) & seq_mask) == m_last && m_count != 0)
    {
        // Walks down to the highest packet left, then steps one past it. With 100 and 103 held,
        // removing 103 takes m_last from 104 down to 100 and then to 101.
        m_last = (m_last - 1) & seq_mask;
        for (std::uint32_t steps = 0; steps < m_capacity && !m_storage[m_last & (m_capacity - 1)]; ++steps)
            m_last = (m_last - 1) & seq_mask;
        m_last = (m_last + 1) & seq_mask;
    }
    return p;
}

void packet_ring::reserve(std::uint32_t n)
{
    // The capacity stays a power of two, as a slot is found by masking the number with capacity -
    // 1.
    std::uint32_t new_capacity = m_capacity == 0 ? 16 : m_capacity;
    while (new_capacity < n) new_capacity *= 2;
    if (new_capacity == m_capacity) return;

    auto storage = std::make_unique<packet_ptr[]>(new_capacity);
    // A packet's slot depends on the capacity, so each one is placed anew: number 20 goes from
    // slot 4 of 16 to slot 20 of 32. j may run past 0xffff, which does no harm as only its low
    // bits are used.
    for (std::uint32_t j = m_first; j < m_first + m_capacity; ++j)
        storage[j & (new_capacity - 1)] = std::move(m_storage[j & (m_capacity - 1)]);
    m_storage = std::move(storage);
    m_capacity = new_capacity;
}

} // namespace quillon::aux
