// The smallest one-way delay sample of each of the last 20 intervals: the base against which a
// uTP socket measures queuing delay.
#pragma once

#include <array>
#include <cstdint>

namespace quillon::aux {

class delay_base_history
{
public:
    static constexpr int num_slots = 20;

    // The sample minus the base as it was before any step. `step` is true when the caller's step
    // interval has passed; the history moves to its next slot only after more than 120 samples.
    std::int32_t record_sample(std::uint32_t sample, bool step) noexcept;
    // Moves the base by delta (the remote clock drifted) and raises every slot below it.
    void shift_base(std::int32_t delta) noexcept;

    std::uint32_t base() const noexcept { return m_base; }
    bool initialized() const noexcept { return m_samples != empty; }

private:
    static constexpr std::uint16_t empty = 0xffff;

    std::array<std::uint32_t, num_slots> m_slots{};
    std::uint32_t m_base = 0;
    std::uint16_t m_index = 0;
    std::uint16_t m_samples = empty;
};

} // namespace quillon::aux
