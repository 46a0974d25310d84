// A completion limit and a silence limit on one timer, for tracker connections.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quillon/error_code.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

class timeout_handler : public std::enable_shared_from_this<timeout_handler>
{
public:
    explicit timeout_handler(boost::asio::io_context& ioc);
    virtual ~timeout_handler() = default;
    timeout_handler(timeout_handler const&) = delete;
    timeout_handler& operator=(timeout_handler const&) = delete;

    // Both limits in seconds from now; 0 or less is no limit. Replaces the limits set before:
    // a wait already pending is dropped without reaching on_timeout.
    void set_timeout(int completion_timeout, int read_timeout);
    // Data arrived: the silence limit counts from now.
    void restart_read_timeout();
    // Silences the timer for good.
    void cancel();
    bool cancelled() const noexcept { return m_abort; }

    boost::asio::io_context& get_io_context() noexcept { return m_ioc; }

    // A limit passed, or the wait failed with ec.
    virtual void on_timeout(error_code const& ec) = 0;

private:
    void arm(time_point expiry);
    void timeout_callback(error_code const& ec, std::uint32_t generation);

    boost::asio::io_context& m_ioc;
    int m_completion_timeout = 0;
    time_point m_start_time = clock_type::now();
    time_point m_read_time = m_start_time;
    boost::asio::steady_timer m_timeout;
    int m_read_timeout = 0;
    // Bumped by every set_timeout, so the wait it replaces is told apart from the live one.
    std::uint32_t m_generation = 0;
    bool m_abort = false;
};

} // namespace quillon::aux
