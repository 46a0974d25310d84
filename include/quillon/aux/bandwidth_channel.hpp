// One direction of a rate limit: the limit and the quota left of the current period.
#pragma once

#include <cstdint>

namespace quillon::aux {

class bandwidth_channel
{
public:
    // Bytes per second; 0 is unlimited. Callers keep it within 0 .. 2147483646.
    void set_limit(int limit) { m_limit = limit; }
    int throttle() const noexcept { return m_limit; }

    // Consumes quota of a limited channel; an unlimited one keeps none.
    void use_quota(int amount)
    {
        if (m_limit == 0) return;
        m_quota_left -= amount;
    }
    std::int64_t quota_left() const noexcept { return m_quota_left; }

private:
    int m_limit = 0;
    std::int64_t m_quota_left = 0;
};

} // namespace quillon::aux
