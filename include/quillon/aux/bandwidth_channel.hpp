// One direction of a rate limit: the limit, the quota left, and the scratch of a quota update.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quillon::aux {

class bandwidth_channel
{
public:
    // Bytes per second; 0 is unlimited. Callers keep it within 0 .. 2147483646.
    void set_limit(int limit) { m_limit = limit; }
    int throttle() const noexcept { return m_limit; }

    // Quota is kept only while the channel is limited.
    void use_quota(int amount)
    {
        if (m_limit == 0) return;
        m_quota_left -= amount;
    }
    void return_quota(int amount)
    {
        if (m_limit == 0) return;
        m_quota_left += amount;
    }
    std::int64_t quota_left() const noexcept { return m_quota_left; }

    // True when taking `amount` now would leave less than a second's worth: such a request waits.
    // The quota stops at INT_MAX, so a limit whose three seconds pass it keeps back no more than the
    // largest limit whose three seconds fit: near INT_MAX a second's worth could never be left over.
    bool need_queueing(int amount) const noexcept { return m_quota_left - amount < std::min(m_limit, largest_reserve); }

    // Adds `dt_ms` milliseconds' worth of quota; at most three seconds of traffic accumulate.
    void update_quota(int dt_ms);

    // The sum of the priorities of the requests waiting on this channel, set during a quota update.
    int tmp = 0;
    // What the current update hands out: the positive part of the quota left after refilling.
    int distribute_quota = 0;

private:
    static constexpr int largest_reserve = std::numeric_limits<int>::max() / 3;

    std::int64_t m_quota_left = 0;
    int m_limit = 0;
};

} // namespace quillon::aux
