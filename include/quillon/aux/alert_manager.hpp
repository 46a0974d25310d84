// The session's alert queue: bounded per generation, allocation-free once warm, popped in batches.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "quillon/alert.hpp"
#include "quillon/alert_string_arena.hpp"
#include "quillon/aux/heterogeneous_queue.hpp"

namespace quillon {
class plugin;
}

namespace quillon::aux {

// Lock order. Every member but the mask is guarded by one recursive mutex. The notify function and
// the plugins' on_alert run on the posting thread (the network thread or a disk thread) with that
// mutex held, so neither may wait for another thread that posts alerts; they may call the manager
// on their own thread (posting, for one). Only the call set_notify_function makes at once, on the
// installing thread, runs without the mutex. The Python notify function never takes the
// interpreter lock (GIL): it marks a notification and wakes the session's notify thread, which
// calls the Python callable later, without this mutex. No poster waits for the GIL under this
// mutex, so a Python thread may wait for it with the GIL held.
//
// The Python session adds its pop lock in front: pop lock, then alert mutex, then GIL. A Python pop
// holds it from before get_all until the batch is wrapped and never waits for it with the GIL held
// (it takes it only after releasing the GIL). So a notify function must not pop while
// another thread may: it would wait for the pop lock with this mutex held, while that pop waits for
// this mutex.
//
// Generations. Alerts are posted into storage `generation & 1`. get_all hands that storage out,
// moves to the next generation and empties the other storage, the batch handed out before: a batch
// and its arena data stay valid until the next get_all that finds alerts.
class alert_manager
{
public:
    alert_manager(int queue_limit, alert_category_t mask);
    ~alert_manager();
    alert_manager(alert_manager const&) = delete;
    alert_manager& operator=(alert_manager const&) = delete;

    // Whether a poster should gather the arguments of a T at all. The manager itself never tests the
    // mask.
    template <typename T>
    bool should_post() const noexcept
    {
        return bool(alert_mask() & T::static_category);
    }

    // Builds a T (given this generation's arena, then args) in the current generation, unless the
    // generation already holds (limit * (1 + T's priority)) alerts. A refused alert, or one whose
    // construction runs out of memory, is recorded as dropped; any other exception from the
    // constructor, the notify function or a plugin reaches the poster.
    template <typename T, typename... Args>
    void emplace_alert(Args&&... args)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        auto& queue = m_alerts[m_generation & 1];
        if (queue.size() / (1 + T::priority) >= m_queue_size_limit)
        {
            m_dropped.set(T::alert_type);
            return;
        }
        try
        {
            T& a = queue.template emplace_back<T>(m_arenas[m_generation & 1], std::forward<Args>(args)...);
            maybe_notify(&a);
        }
        catch (std::bad_alloc const&)
        {
            m_dropped.set(T::alert_type);
        }
    }

    // Replaces `alerts` with the current generation, in posting order, ending with an
    // alerts_dropped_alert when alerts were dropped since the previous batch. Finding no alert, it
    // clears `alerts` and leaves the previous batch valid.
    void get_all(std::vector<alert*>& alerts);

    // True when alerts are pending; otherwise waits once, at most max_wait, and tells whether any
    // arrived. Zero or less does not wait.
    bool wait_for_alert(std::chrono::nanoseconds max_wait);

    alert_category_t alert_mask() const noexcept
    {
        return alert_category_t(m_alert_mask.load(std::memory_order_relaxed));
    }
    void set_alert_mask(alert_category_t mask) noexcept;

    // No clamping: 0 or less refuses every alert. Returns the previous limit.
    int set_alert_queue_size_limit(int limit);

    // Called once per generation, for its first alert, on the posting thread under the mutex; called
    // at once when alerts are pending, on this thread and without the mutex. An empty function
    // clears it.
    void set_notify_function(std::function<void()> fun);

    // The plugin's on_alert sees every alert queued from now on, after the plugins added before it.
    void add_extension(std::shared_ptr<plugin> ext);

private:
    void maybe_notify(alert* a);

    std::recursive_mutex m_mutex;
    // Has its own internal mutex, so it waits with the recursive one held once.
    std::condition_variable_any m_condition;
    std::atomic<std::uint32_t> m_alert_mask;
    int m_queue_size_limit;
    // Bit N: an alert of type number N was dropped since the last batch.
    std::bitset<128> m_dropped;
    std::function<void()> m_notify;
    int m_generation = 0;
    std::array<heterogeneous_queue<alert>, 2> m_alerts;
    std::array<alert_string_arena, 2> m_arenas;
    std::vector<std::shared_ptr<plugin>> m_extensions;
};

} // namespace quillon::aux
