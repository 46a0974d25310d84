// The moving-average update of a statistics slot.
#include "quillon/aux/counters.hpp"

namespace quillon::aux {

void counters::blend_counter(int index, std::int64_t value, int ratio) noexcept
{
    auto& slot = m_values[index];
    std::int64_t old = slot.load();
    // A failed exchange reloads old, so the average is recomputed from what the other thread wrote.
    while (!slot.compare_exchange_weak(old, (value * ratio + (100 - ratio) * old) / 100))
    {}
}

} // namespace quillon::aux
