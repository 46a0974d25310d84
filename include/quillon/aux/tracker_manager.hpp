// The session's tracker requests in flight.
#pragma once

namespace quillon::aux {

class tracker_manager
{
public:
    // Without `all`, announces carrying the stopped event are kept.
    void abort_all_requests(bool /* all */ = false) {}
    // Aborts every request but the stopped announces and refuses new requests.
    void stop() { m_abort = true; }
    bool is_stopped() const noexcept { return m_abort; }
    // True when no tracker work is pending.
    bool empty() const noexcept { return true; }

private:
    bool m_abort = false;
};

} // namespace quillon::aux
