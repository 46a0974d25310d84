// Splitting sent bytes into payload and protocol.
#include "quillon/aux/payload_ranges.hpp"

#include <algorithm>

namespace quillon::aux {

void payload_ranges::add(std::int32_t start, std::int32_t length) { m_ranges.push_back({start, length}); }

int payload_ranges::on_sent(int bytes) noexcept
{
    int payload = 0;
    std::size_t sent_ranges = 0;
    for (range& r : m_ranges)
    {
        r.start -= bytes;
        if (r.start >= 0) continue;
        if (r.start + r.length <= 0)
        {
            // Wholly sent: such ranges form a prefix.
            payload += r.length;
            ++sent_ranges;
        }
        else
        {
            payload -= r.start;
            r.length += r.start;
            r.start = 0;
        }
    }
    m_ranges.erase(m_ranges.begin(), m_ranges.begin() + std::ptrdiff_t(sent_ranges));
    return payload;
}

} // namespace quillon::aux
