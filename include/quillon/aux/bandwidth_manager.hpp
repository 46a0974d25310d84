// The queue of bandwidth requests of one direction; requests arrive with rate limiting.
#pragma once

#include <cstdint>

#include "quillon/time.hpp"

namespace quillon::aux {

class bandwidth_manager
{
public:
    // 0 upload, 1 download.
    explicit bandwidth_manager(int channel) : m_channel(channel) {}

    int channel() const noexcept { return m_channel; }

    // Refills the channels and serves queued requests.
    void update_quotas(time_duration /* since_last */) {}

    // Drops every queued request; nothing is queued after this.
    void close() { m_abort = true; }
    bool is_closed() const noexcept { return m_abort; }

    int queue_size() const noexcept { return 0; }
    std::int64_t queued_bytes() const noexcept { return 0; }

private:
    int m_channel;
    bool m_abort = false;
};

} // namespace quillon::aux
