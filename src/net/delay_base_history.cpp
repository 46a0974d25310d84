// The delay base of a uTP socket over the last 20 intervals.
#include "quillon/aux/delay_base_history.hpp"

#include "quillon/aux/precedes_wrapped.hpp"

namespace quillon::aux {

namespace {
// Clock values use all 32 bits and wrap, so they are ordered with precedes_wrapped rather than
// with a plain less-than.
constexpr std::uint32_t clock_mask = 0xffffffff;
} // namespace

std::int32_t delay_base_history::record_sample(std::uint32_t sample, bool step) noexcept
{
    // The first sample fills every slot, so no slot holds a value that was never measured when a
    // later roll scans them.
    if (m_samples == empty)
    {
        m_slots.fill(sample);
        m_base = sample;
        m_samples = 1;
    }
    else if (m_samples < empty - 1)
    {
        // Counting stops at empty - 1; one more would look like the marker for no samples yet.
        ++m_samples;
    }

    if (precedes_wrapped(sample, m_base, clock_mask))
    {
        m_base = sample;
        m_slots[m_index] = sample;
    }
    else if (precedes_wrapped(sample, m_slots[m_index], clock_mask))
    {
        m_slots[m_index] = sample;
    }

    // Unsigned subtraction carries the delay across a clock wrap: a base of 0xfffffffb and a
    // sample of 5 give 10. It is taken before the roll below, so the caller gets the delay against
    // the base of the interval just ending.
    auto const result = static_cast<std::int32_t>(sample - m_base);

    if (step && m_samples > 120)
    {
        m_samples = 0;
        m_index = static_cast<std::uint16_t>((m_index + 1) % num_slots);
        m_slots[m_index] = sample;
        m_base = sample;
        for (std::uint32_t const s : m_slots)
            if (precedes_wrapped(s, m_base, clock_mask)) m_base = s;
    }
    return result;
}

void delay_base_history::shift_base(std::int32_t delta) noexcept
{
    m_base += static_cast<std::uint32_t>(delta);
    // Slots older than the shifted base are raised to it; otherwise the scan at the next roll
    // would bring the older value back.
    for (std::uint32_t& s : m_slots)
        if (precedes_wrapped(s, m_base, clock_mask)) s = m_base;
}

} // namespace quillon::aux
