// The statistics channel's once-a-second rate update.
#include "quillon/aux/stat_channel.hpp"

#include <algorithm>

namespace quillon::aux {

void stat_channel::second_tick(int elapsed_ms)
{
    // Ticks with a negative interval can come within one millisecond.
    int const ms = std::max(elapsed_ms, 1);
    m_rate = saturate_cast<std::int32_t>(std::int64_t(m_counter) * 1000 / ms / 5 + std::int64_t(m_rate) * 4 / 5);
    m_counter = 0;
}

} // namespace quillon::aux
