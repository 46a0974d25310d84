// What the bandwidth managers hand quota to: one peer connection, as the managers see it.
#pragma once

namespace quillon::aux {

struct bandwidth_socket
{
    // Called exactly once for every queued request: with what it was given (0 for a peer that
    // went away), when the request is served, its peer disconnects or the manager closes.
    virtual void assign_bandwidth(int channel, int amount) = 0;
    virtual bool is_disconnecting() const = 0;
    virtual ~bandwidth_socket() = default;
};

} // namespace quillon::aux
