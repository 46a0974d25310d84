// The tracker connections' timer: a limit on the whole exchange and one on silence.
#include "quillon/aux/timeout_handler.hpp"

#include <algorithm>
#include <chrono>

namespace quillon::aux {

namespace {

// Runs one timer for two limits, both in whole seconds. set_timeout notes the start and arms the
// first wait; restart_read_timeout only moves the time of the last read, and timeout_callback
// compares both clocks on waking, then calls on_timeout or arms the next wait. Each set_timeout
// raises m_generation, which makes older waits void, and cancel ends the timer for good.
int whole_seconds_of(time_duration d)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

} // namespace

timeout_handler::timeout_handler(boost::asio::io_context& ioc) : m_ioc(ioc), m_timeout(ioc) {}

void timeout_handler::set_timeout(int completion_timeout, int read_timeout)
{
    m_completion_timeout = completion_timeout;
    m_read_timeout = read_timeout;
    m_start_time = m_read_time = clock_type::now();
    ++m_generation;
    // After cancel the limits are recorded but no wait starts.
    if (m_abort) return;

    // Nothing to time out on: no wait at all rather than one that re-arms forever.
    if (completion_timeout <= 0 && read_timeout <= 0)
    {
        m_timeout.cancel();
        return;
    }
    int const wait = completion_timeout <= 0                                   ? read_timeout
                     : (read_timeout > 0 && read_timeout < completion_timeout) ? read_timeout
                                                                               : completion_timeout;
    arm(m_start_time + std::chrono::seconds(wait));
}

void timeout_handler::arm(time_point expiry)
{
    // Setting a new expiry cancels a pending wait; the callback's shared pointer keeps the object
    // alive until it has run.
    m_timeout.expires_at(expiry);
    m_timeout.async_wait([self = shared_from_this(), generation = m_generation](error_code const& ec) {
        self->timeout_callback(ec, generation);
    });
}

void timeout_handler::restart_read_timeout() { m_read_time = clock_type::now(); }

void timeout_handler::cancel()
{
    m_abort = true;
    m_completion_timeout = 0;
    m_timeout.cancel();
}

void timeout_handler::timeout_callback(error_code const& ec, std::uint32_t generation)
{
    // A wait replaced by set_timeout is no failure of the new limits.
    if (m_abort || generation != m_generation) return;

    time_point const now = clock_type::now();
    int const silent = whole_seconds_of(now - m_read_time);
    int const running = whole_seconds_of(now - m_start_time);
    if ((m_read_timeout != 0 && silent >= m_read_timeout)
        || (m_completion_timeout != 0 && running >= m_completion_timeout) || ec)
    {
        on_timeout(ec);
        return;
    }

    int wait = std::max(m_read_timeout, 0);
    if (m_completion_timeout > 0)
    {
        // With limits 60 and 20 and the last read at second 50, 10 are left and the wait ends at
        // second 60; with a read at 15 it ends at 35.
        int const left = m_completion_timeout - whole_seconds_of(m_read_time - m_start_time);
        wait = m_read_timeout > 0 ? std::min(m_read_timeout, left) : left;
    }
    arm(m_read_time + std::chrono::seconds(wait));
}

} // namespace quillon::aux
