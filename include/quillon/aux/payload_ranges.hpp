// Where block payload lies among the unsent bytes of a send buffer, so that bytes the socket
// reports sent split exactly into payload and protocol.
#pragma once

#include <cstdint>
#include <vector>

namespace quillon::aux {

class payload_ranges
{
public:
    // `start` counts from the first unsent byte; ranges are added in send order.
    void add(std::int32_t start, std::int32_t length);
    // The payload among the next `bytes` sent bytes; every range moves down by `bytes`.
    int on_sent(int bytes) noexcept;
    bool empty() const noexcept { return m_ranges.empty(); }

private:
    struct range
    {
        std::int32_t start;
        std::int32_t length;
    };
    std::vector<range> m_ranges;
};

} // namespace quillon::aux
