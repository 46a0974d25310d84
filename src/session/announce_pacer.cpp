// The delay rule of the announce pacers.
#include "quillon/aux/announce_pacer.hpp"

#include <cstdint>

namespace quillon::aux {

namespace {

// However short the interval would be, a queued torrent waits no longer than this.
constexpr std::chrono::milliseconds max_queued_delay(4000);

} // namespace

std::chrono::milliseconds announce_timer_delay(int interval_seconds, int num_torrents, bool torrents_queued)
{
    // In 64 bits: an interval past 2147483 seconds times 1000 passes the int range.
    std::chrono::milliseconds delay(
        std::max<std::int64_t>(1, std::int64_t{interval_seconds} * 1000 / std::max(1, num_torrents)));
    return torrents_queued ? std::min(delay, max_queued_delay) : delay;
}

} // namespace quillon::aux
