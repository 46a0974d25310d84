// Handing out alert batches, waiting for alerts and the manager's settings.
#include "quillon/aux/alert_manager.hpp"

#include "quillon/alert_types.hpp"
#include "quillon/extensions.hpp"

namespace quillon::aux {

static_assert(num_alert_types <= 128, "the dropped set has a bit per alert type");

alert_manager::alert_manager(int queue_limit, alert_category_t mask)
    : m_alert_mask(static_cast<std::uint32_t>(mask)), m_queue_size_limit(queue_limit)
{}

alert_manager::~alert_manager() = default;

void alert_manager::maybe_notify(alert* a)
{
    auto& queue = m_alerts[m_generation & 1];
    // A hook may post alerts of its own (the mutex is recursive), which can grow the queue and
    // move this alert; its offset survives that, its address does not.
    std::ptrdiff_t const offset = queue.offset_of(a);
    if (queue.size() == 1)
    {
        if (m_notify) m_notify();
        m_condition.notify_all();
    }
    // By index, since a hook may also add a plugin.
    for (std::size_t i = 0; i < m_extensions.size(); ++i) m_extensions[i]->on_alert(queue.item_at(offset));
}

void alert_manager::get_all(std::vector<alert*>& alerts)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_alerts[m_generation & 1].empty())
    {
        alerts.clear();
        return;
    }
    if (m_dropped.any())
    {
        emplace_alert<alerts_dropped_alert>(m_dropped);
        m_dropped.reset();
    }
    m_alerts[m_generation & 1].get_pointers(alerts);
    ++m_generation;
    m_alerts[m_generation & 1].clear();
    m_arenas[m_generation & 1].reset(m_generation);
}

bool alert_manager::wait_for_alert(std::chrono::nanoseconds max_wait)
{
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    if (!m_alerts[m_generation & 1].empty()) return true;
    if (max_wait > std::chrono::nanoseconds::zero()) m_condition.wait_for(lock, max_wait);
    return !m_alerts[m_generation & 1].empty();
}

void alert_manager::set_alert_mask(alert_category_t mask) noexcept
{
    m_alert_mask.store(static_cast<std::uint32_t>(mask), std::memory_order_relaxed);
}

int alert_manager::set_alert_queue_size_limit(int limit)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return std::exchange(m_queue_size_limit, limit);
}

void alert_manager::set_notify_function(std::function<void()> fun)
{
    std::function<void()> pending;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_notify = std::move(fun);
        if (m_notify && !m_alerts[m_generation & 1].empty()) pending = m_notify;
    }
    // Called without the mutex: this is the host's thread, with nothing of its own to finish under
    // it, and the function may wait for a poster (the network thread, for a synchronous call). A
    // copy, since another call may replace the function meanwhile.
    if (pending) pending();
}

void alert_manager::add_extension(std::shared_ptr<plugin> ext)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_extensions.push_back(std::move(ext));
}

} // namespace quillon::aux
