// A disk back end's storages by index: a removed storage's index goes to the next one added, and
// removing never allocates (it runs where failing is not an option).
#pragma once

#include "quillon/disk_interface.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quillon::aux {

template <typename Slot>
class storage_slots
{
public:
    // Stores `slot` under a free index, or a new one, and returns the index.
    storage_index_t insert(Slot slot)
    {
        m_free.reserve(m_slots.size() + 1);
        storage_index_t index{static_cast<std::int32_t>(m_slots.size())};
        if (m_free.empty())
            m_slots.push_back(std::move(slot));
        else
        {
            index = m_free.back();
            m_free.pop_back();
            (*this)[index] = std::move(slot);
        }
        return index;
    }

    // Empties the slot and frees its index.
    void erase(storage_index_t index)
    {
        (*this)[index] = Slot{};
        m_free.push_back(index);
    }

    Slot& operator[](storage_index_t index) { return m_slots[position(index)]; }
    Slot const& operator[](storage_index_t index) const { return m_slots[position(index)]; }

    // How many indices were ever handed out.
    std::size_t size() const noexcept { return m_slots.size(); }

    // Every slot by index, the free ones too.
    std::span<Slot> slots() noexcept { return m_slots; }

private:
    static std::size_t position(storage_index_t index) noexcept
    {
        return static_cast<std::size_t>(static_cast<std::int32_t>(index));
    }

    std::vector<Slot> m_slots;
    std::vector<storage_index_t> m_free;
};

} // namespace quillon::aux
