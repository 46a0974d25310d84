// Refilling a rate-limited channel.
#include "quillon/aux/bandwidth_channel.hpp"

#include <algorithm>
#include <limits>

namespace quillon::aux {

void bandwidth_channel::update_quota(int dt_ms)
{
    if (m_limit == 0) return;
    constexpr std::int64_t int_max = std::numeric_limits<int>::max();

    // Rounded to the nearest byte, so that short ticks still add up.
    std::int64_t const add = (std::int64_t(m_limit) * dt_ms + 500) / 1000;
    if (add > int_max - m_quota_left)
    {
        m_quota_left = int_max;
    }
    else
    {
        m_quota_left += add;
        if (m_quota_left / 3 > m_limit) m_quota_left = std::int64_t(m_limit) * 3;
        m_quota_left = std::min(m_quota_left, int_max);
    }
    distribute_quota = int(std::max(m_quota_left, std::int64_t(0)));
}

} // namespace quillon::aux
