// Holds the first thread that reaches a back end's test hook there, until the test lets it go or
// for ten seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace quillon::test {

class held_thread
{
public:
    // Called by the hook: holds the first caller, lets every later one through.
    void hold()
    {
        std::unique_lock lock(m_mutex);
        if (m_held) return;
        m_held = true;
        m_hold_ended = m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_released; });
    }

    // True once a thread reached the hook.
    bool held() const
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
        m_changed.notify_all();
    }

    // Once the held thread went on: true when it was let go, false when the ten seconds ran out.
    std::optional<bool> hold_ended() const
    {
        std::lock_guard lock(m_mutex);
        return m_hold_ended;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_released = false;
    std::optional<bool> m_hold_ended;
};

} // namespace quillon::test
