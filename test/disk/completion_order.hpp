// Forces the order in which disk threads hand finished jobs on. The first thread whose finished
// jobs released nothing from a fence (it finished one of the jobs a fence job waits for while
// another is still running) is held in the back end's completion hook until the handler named
// `awaited` has reached the network thread, or for ten seconds, while other threads finish the
// rest. The handlers record the order in which they reached the network thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillon::test {

class completion_order
{
public:
    explicit completion_order(std::string awaited) : m_awaited(std::move(awaited)) {}

    // The back end's completion hook; what it shares with the test lives as long as either.
    static std::function<void(int)> hook(std::shared_ptr<completion_order> const& order)
    {
        return [order](int released) { order->on_completion(released); };
    }

    // On the network thread: the handler named `name` ran.
    void reached(std::string name)
    {
        std::lock_guard lock(m_mutex);
        m_order.push_back(std::move(name));
        m_reached.notify_all();
    }

    std::vector<std::string> order() const
    {
        std::lock_guard lock(m_mutex);
        return m_order;
    }

    // Once the held thread went on: true when the awaited handler let it go, false when the bound did.
    std::optional<bool> hold_ended() const
    {
        std::lock_guard lock(m_mutex);
        return m_hold_ended;
    }

private:
    bool awaited_reached() const
    {
        for (auto const& name : m_order)
            if (name == m_awaited) return true;
        return false;
    }

    void on_completion(int released)
    {
        std::unique_lock lock(m_mutex);
        if (released != 0 || m_held) return;
        m_held = true;
        m_hold_ended = m_reached.wait_for(lock, std::chrono::seconds(10), [this] { return awaited_reached(); });
    }

    std::string const m_awaited;
    mutable std::mutex m_mutex;
    std::condition_variable m_reached;
    std::vector<std::string> m_order;
    bool m_held = false;
    std::optional<bool> m_hold_ended;
};

} // namespace quillon::test
