// A queued request's share of the quota of its channels.
#include "quillon/aux/bw_request.hpp"

#include <algorithm>
#include <cstdint>

#include "quillon/aux/bandwidth_channel.hpp"

namespace quillon::aux {

int bw_request::assign_bandwidth()
{
    --ttl;
    int quota = request_size - assigned;
    if (quota == 0) return 0;

    for (bandwidth_channel* c : channel)
    {
        if (c == nullptr) break;
        if (c->throttle() == 0 || c->tmp == 0) continue;
        // Each waiting request gets its priority's part of what the channel hands out this round.
        std::int64_t const share = std::int64_t(priority) * c->distribute_quota / c->tmp;
        quota = int(std::min(std::int64_t(quota), share));
    }
    assigned += quota;
    for (bandwidth_channel* c : channel)
    {
        if (c == nullptr) break;
        c->use_quota(quota);
    }
    return quota;
}

} // namespace quillon::aux
