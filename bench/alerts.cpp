// Alerts per second through the alert manager (two posting threads, one thread popping batches)
// against a mutex-guarded vector of the same log lines, each alert and its text allocated on its
// own; "ratio" is our rate over the reference's.
#include "quillon/aux/alert_manager.hpp"

#include "ratio_timer.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillon;
using namespace quillon::bench;
using namespace std::chrono_literals;

constexpr int per_poster = 50000;
constexpr rate_names rates{"ours_alerts/s", "mutex_vector_alerts/s"};

// A log line as the engine posts them: its text in the arena.
struct line_alert final : alert
{
    line_alert(alert_string_arena& arena, int n)
        : m_text(arena.format_string("peer %d sent a message", n)), m_arena(arena)
    {}
    QUILLON_DEFINE_ALERT(alert_number::log, 0, alert_category::session_log) { return m_arena.get().ptr(m_text); }

private:
    std::int32_t m_text;
    std::reference_wrapper<alert_string_arena const> m_arena;
};

// The same line in an owned string, as an alert allocated on its own keeps it.
struct owned_line_alert final : alert
{
    explicit owned_line_alert(int n)
    {
        char buffer[64];
        int const len = std::snprintf(buffer, sizeof(buffer), "peer %d sent a message", n);
        m_text.assign(buffer, static_cast<std::size_t>(len));
    }
    QUILLON_DEFINE_ALERT(alert_number::log, 0, alert_category::session_log) { return m_text; }

private:
    std::string m_text;
};

// The plain design: one heap alert per post, batches swapped out of a vector under a mutex.
class reference_queue
{
public:
    void post(int n)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.push_back(std::make_unique<owned_line_alert>(n));
        if (m_pending.size() == 1) m_condition.notify_all();
    }

    void wait_for_alert(std::chrono::nanoseconds max_wait)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_pending.empty()) m_condition.wait_for(lock, max_wait);
    }

    void get_all(std::vector<std::unique_ptr<alert>>& out)
    {
        out.clear();
        std::lock_guard<std::mutex> lock(m_mutex);
        out.swap(m_pending);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::vector<std::unique_ptr<alert>> m_pending;
};

// Two threads post per_poster alerts each while this thread pops until it has them all.
template <typename Post, typename Pop>
std::chrono::steady_clock::duration run(Post post, Pop pop)
{
    auto const start = std::chrono::steady_clock::now();
    std::thread a([&] {
        for (int i = 0; i < per_poster; ++i) post(i);
    });
    std::thread b([&] {
        for (int i = 0; i < per_poster; ++i) post(i);
    });
    std::size_t received = 0;
    while (received < 2 * per_poster) received += pop();
    a.join();
    b.join();
    return std::chrono::steady_clock::now() - start;
}

std::chrono::steady_clock::duration run_ours(aux::alert_manager& m, std::vector<alert*>& batch)
{
    return run([&](int n) { m.emplace_alert<line_alert>(n); },
               [&] {
                   m.wait_for_alert(1ms);
                   m.get_all(batch);
                   return batch.size();
               });
}

std::chrono::steady_clock::duration run_reference(reference_queue& q, std::vector<std::unique_ptr<alert>>& batch)
{
    return run([&](int n) { q.post(n); },
               [&] {
                   q.wait_for_alert(1ms);
                   q.get_all(batch);
                   return batch.size();
               });
}

// Contended: the two posters and the popper share the lock, so its hand-overs weigh most.
void alerts_two_posters(benchmark::State& state)
{
    aux::alert_manager manager(2 * per_poster, alert_category::all);
    std::vector<alert*> our_batch;
    reference_queue reference;
    std::vector<std::unique_ptr<alert>> reference_batch;
    compare_alternately(
        state, 2 * per_poster, rates, [&] { return run_ours(manager, our_batch); },
        [&] { return run_reference(reference, reference_batch); });
}

// Uncontended: one thread posts batches of 1000 and pops them, so the cost per alert shows.
void alerts_one_thread(benchmark::State& state)
{
    constexpr int batches = 100;
    constexpr int per_batch = 1000;
    aux::alert_manager manager(per_batch, alert_category::all);
    std::vector<alert*> our_batch;
    reference_queue reference;
    std::vector<std::unique_ptr<alert>> reference_batch;
    auto const timed = [](auto post, auto pop) {
        auto const start = std::chrono::steady_clock::now();
        for (int b = 0; b < batches; ++b)
        {
            for (int i = 0; i < per_batch; ++i) post(i);
            pop();
        }
        return std::chrono::steady_clock::now() - start;
    };
    compare_alternately(
        state, batches * per_batch, rates,
        [&] {
            return timed([&](int n) { manager.emplace_alert<line_alert>(n); }, [&] { manager.get_all(our_batch); });
        },
        [&] { return timed([&](int n) { reference.post(n); }, [&] { reference.get_all(reference_batch); }); });
}

} // namespace

BENCHMARK(alerts_two_posters)->Unit(benchmark::kMillisecond);
BENCHMARK(alerts_one_thread)->Unit(benchmark::kMillisecond);
