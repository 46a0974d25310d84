// Holds every positional read or every positional write of the file layer that starts in a range
// of file offsets on its disk thread until released (each at most 10 seconds) while it lives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

#include "quillon/aux/file_handle.hpp"

namespace quillon::test {

class held_transfers final : public aux::file_fault_injector
{
public:
    explicit held_transfers(transfer what, std::int64_t from = 0,
                            std::int64_t to = std::numeric_limits<std::int64_t>::max())
        : m_what(what), m_from(from), m_to(to), m_previous(aux::set_file_fault_injector(this))
    {}
    // Released first: taking the injector out waits for the transfers held here to leave.
    ~held_transfers() override
    {
        release();
        aux::set_file_fault_injector(m_previous);
    }
    held_transfers(held_transfers const&) = delete;
    held_transfers& operator=(held_transfers const&) = delete;

    error_code before(transfer what, int, std::int64_t offset, std::size_t) override
    {
        if (what != m_what || offset < m_from || offset >= m_to) return {};
        std::unique_lock lock(m_mutex);
        ++m_held;
        m_released_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_released; });
        return {};
    }
    // Transfers that reached the injector so far, held or let through after the release.
    int held()
    {
        std::lock_guard lock(m_mutex);
        return m_held;
    }
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_released_cv.notify_all();
    }

private:
    transfer const m_what;
    std::int64_t const m_from;
    std::int64_t const m_to;
    std::mutex m_mutex;
    std::condition_variable m_released_cv;
    int m_held = 0;
    bool m_released = false;
    aux::file_fault_injector* const m_previous;
};

} // namespace quillon::test
