// The delay rule of the announce pacers.
#include "quillon/aux/announce_pacer.hpp"

namespace quillon::aux {

namespace {

// However short the interval would be, a queued torrent waits no longer than this.
constexpr std::chrono::milliseconds max_queued_delay(4000);

} // namespace

std::chrono::milliseconds announce_timer_delay(int interval_seconds, int num_torrents, bool torrents_queued)
{
    std::chrono::milliseconds delay(std::max(1, interval_seconds * 1000 / std::max(1, num_torrents)));
    return torrents_queued ? std::min(delay, max_queued_delay) : delay;
}

} // namespace quillon::aux
