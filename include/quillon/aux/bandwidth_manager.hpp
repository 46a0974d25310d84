// The queue of bandwidth requests of one direction, served in proportion to priority on every tick.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quillon/aux/bw_request.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

class bandwidth_channel;
struct bandwidth_socket;

class bandwidth_manager
{
public:
    // 0 upload, 1 download.
    explicit bandwidth_manager(int channel) : m_channel(channel) {}

    int channel() const noexcept { return m_channel; }

    // Asks for `blk` bytes through the limited channels `chan` (at most 10). Returns what is granted
    // at once, or 0 when the request was queued: the peer's `assign_bandwidth` then hands it over
    // later, exactly once.
    int request_bandwidth(std::shared_ptr<bandwidth_socket> peer, int blk, int priority, bandwidth_channel** chan,
                          int num_channels);

    // Refills the channels requests wait on and serves the queue; `since_last` is capped at 3 s.
    void update_quotas(time_duration since_last);

    // Hands every queued request what it has been assigned; nothing is queued after this.
    void close();
    bool is_closed() const noexcept { return m_abort; }

    int queue_size() const noexcept { return int(m_queue.size()); }
    std::int64_t queued_bytes() const noexcept { return m_queued_bytes; }

private:
    // Calls each peer back, last first; the list is taken out first, so peers may ask again.
    void deliver(std::vector<bw_request>& completed);

    std::vector<bw_request> m_queue;
    // Kept between updates so that a tick allocates nothing once warm.
    std::vector<bw_request> m_completed;
    std::vector<bandwidth_channel*> m_channels_to_update;
    std::int64_t m_queued_bytes = 0;
    int m_channel;
    bool m_abort = false;
};

} // namespace quillon::aux
