// Queued bandwidth requests of one direction and the per-tick distribution of quota among them.
#include "quillon/aux/bandwidth_manager.hpp"

#include <algorithm>
#include <chrono>

#include "quillon/aux/bandwidth_channel.hpp"
#include "quillon/aux/bandwidth_socket.hpp"

namespace quillon::aux {

namespace {

// A long stall must not release a burst: at most three seconds' worth are added at once.
constexpr int max_update_ms = 3000;

template <typename F>
void for_each_channel(bw_request const& r, F f)
{
    for (bandwidth_channel* c : r.channel)
    {
        if (c == nullptr) break;
        f(*c);
    }
}

} // namespace

int bandwidth_manager::request_bandwidth(std::shared_ptr<bandwidth_socket> peer, int blk, int priority,
                                         bandwidth_channel** chan, int num_channels)
{
    if (m_abort) return 0;
    if (num_channels <= 0) return blk;

    // Priorities below 1 would leave a channel's priority sum at 0, which marks it as not yet seen.
    bw_request r(std::move(peer), blk, std::max(priority, 1));
    int waiting = 0;
    for (int i = 0; i < std::min(num_channels, bw_request::max_channels); ++i)
    {
        bandwidth_channel* c = chan[i];
        if (c->need_queueing(blk))
            r.channel[std::size_t(waiting++)] = c;
        else
            c->use_quota(blk);
    }
    if (waiting == 0) return blk;

    m_queued_bytes += blk;
    m_queue.push_back(std::move(r));
    return 0;
}

void bandwidth_manager::update_quotas(time_duration const since_last)
{
    if (m_abort || m_queue.empty()) return;

    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_last).count();
    int const dt_ms = int(std::clamp<decltype(ms)>(ms, 0, max_update_ms));

    // Requests of peers that went away give back what they were assigned; the others' channels
    // start a fresh priority sum.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_queue.size(); ++i)
    {
        bw_request& r = m_queue[i];
        if (r.peer->is_disconnecting())
        {
            m_queued_bytes -= r.request_size - r.assigned;
            for_each_channel(r, [&](bandwidth_channel& c) { c.return_quota(r.assigned); });
            r.assigned = 0;
            m_completed.push_back(std::move(r));
            continue;
        }
        for_each_channel(r, [](bandwidth_channel& c) { c.tmp = 0; });
        if (kept != i) m_queue[kept] = std::move(r);
        ++kept;
    }
    m_queue.erase(m_queue.begin() + std::ptrdiff_t(kept), m_queue.end());

    m_channels_to_update.clear();
    for (bw_request const& r : m_queue)
    {
        for_each_channel(r, [&](bandwidth_channel& c) {
            if (c.tmp == 0) m_channels_to_update.push_back(&c);
            c.tmp += r.priority;
        });
    }
    for (bandwidth_channel* c : m_channels_to_update) c->update_quota(dt_ms);

    kept = 0;
    for (std::size_t i = 0; i < m_queue.size(); ++i)
    {
        bw_request& r = m_queue[i];
        int q = r.assign_bandwidth();
        // A request that got something but waited its time out goes with what it has; one that got
        // nothing stays until it gets a byte.
        bool const complete = r.assigned == r.request_size || (r.ttl < 1 && r.assigned > 0);
        if (complete)
        {
            q += r.request_size - r.assigned;
            m_completed.push_back(std::move(r));
        }
        else
        {
            if (kept != i) m_queue[kept] = std::move(r);
            ++kept;
        }
        m_queued_bytes -= q;
    }
    m_queue.erase(m_queue.begin() + std::ptrdiff_t(kept), m_queue.end());

    // Taken out first: a peer may ask again (or close the manager) from its callback.
    std::vector<bw_request> completed;
    completed.swap(m_completed);
    deliver(completed);
    completed.clear();
    if (m_completed.empty()) m_completed.swap(completed);
}

void bandwidth_manager::close()
{
    m_abort = true;
    std::vector<bw_request> queue;
    queue.swap(m_queue);
    m_queued_bytes = 0;
    deliver(queue);
}

void bandwidth_manager::deliver(std::vector<bw_request>& completed)
{
    for (auto r = completed.rbegin(); r != completed.rend(); ++r) r->peer->assign_bandwidth(m_channel, r->assigned);
}

} // namespace quillon::aux
