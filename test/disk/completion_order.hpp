// Forces the order in which disk threads hand finished jobs on. The first job whose fence let
// nothing through (one of the jobs a fence job waits for, finished while another still runs) holds
// its thread right after telling the fence, before its batch is handed on, until a short while
// after another thread's batch finished too, or for ten seconds. Unless the back end keeps the two
// steps together, the other thread meanwhile releases the fence job, which runs and is handed on
// before the held job. The handlers record the order in which they reached the network thread.
#pragma once

#include "quillon/aux/threaded_disk_io.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillon::test {

class completion_order
{
public:
    // The back end's completion hook; what it shares with the test lives as long as either.
    static std::function<void(aux::completion_step, int)> hook(std::shared_ptr<completion_order> const& order)
    {
        return [order](aux::completion_step step, int released) { order->on_step(step, released); };
    }

    // On the network thread: the handler named `name` ran.
    void reached(std::string name)
    {
        std::lock_guard lock(m_mutex);
        m_order.push_back(std::move(name));
    }

    std::vector<std::string> order() const
    {
        std::lock_guard lock(m_mutex);
        return m_order;
    }

    // Once the held thread went on: true when another thread's batch had finished, false when the
    // ten seconds ran out first.
    std::optional<bool> hold_ended() const
    {
        std::lock_guard lock(m_mutex);
        return m_hold_ended;
    }

private:
    void on_step(aux::completion_step step, int released)
    {
        auto const self = std::this_thread::get_id();
        std::unique_lock lock(m_mutex);
        if (step == aux::completion_step::finished)
        {
            m_finished_on.push_back(self);
            m_finished.notify_all();
            return;
        }
        if (released != 0 || m_held) return;
        m_held = true;
        // Not until the fence job's handler: with the steps kept together it cannot come while
        // this thread holds them. The other thread may have finished first and be waiting to tell
        // the fence.
        bool const other = m_finished.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::any_of(m_finished_on.begin(), m_finished_on.end(), [&](auto id) { return id != self; });
        });
        if (other)
        {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            lock.lock();
        }
        m_hold_ended = other;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_finished;
    std::vector<std::string> m_order;
    // The threads that reached `finished`, once per batch.
    std::vector<std::thread::id> m_finished_on;
    bool m_held = false;
    std::optional<bool> m_hold_ended;
};

} // namespace quillon::test
