// Round trips of synchronous session calls from a host thread, against a bare mutex and condition
// variable ping-pong between two threads; "ratio" is our rate over the reference's (goal 0.5).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "quillon/impl/session_handle.hpp"
#include "quillon/session.hpp"
#include "quillon/settings_pack.hpp"

#include "ratio_timer.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;

constexpr int calls_per_run = 2000;

session_params quiet_params()
{
    settings_pack p;
    p.set_bool(settings_pack::enable_dht, false);
    p.set_bool(settings_pack::enable_lsd, false);
    p.set_bool(settings_pack::enable_upnp, false);
    p.set_bool(settings_pack::enable_natpmp, false);
    p.set_bool(settings_pack::enable_ip_notifier, false);
    p.set_str(settings_pack::listen_interfaces, "127.0.0.1:0");
    return session_params(std::move(p), {});
}

bench_clock::duration run_ours(session& s)
{
    return time_of([&] {
        for (int i = 0; i < calls_per_run; ++i)
            benchmark::DoNotOptimize(s.sync_call_ret([](aux::session_impl& impl) { return impl.num_connections(); }));
    });
}

// The least a cross-thread round trip can cost: hand a request to a waiting thread and wait for
// its answer, under one mutex and one condition variable.
class ping_pong
{
public:
    ping_pong()
        : m_thread([this] {
              std::unique_lock<std::mutex> lock(m_mutex);
              for (;;)
              {
                  m_cond.wait(lock, [this] { return m_request || m_stop; });
                  if (m_stop) return;
                  m_request = false;
                  m_reply = m_counter++;
                  m_done = true;
                  m_cond.notify_all();
              }
          })
    {}

    ~ping_pong()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cond.notify_all();
        m_thread.join();
    }

    int call()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done = false;
        m_request = true;
        m_cond.notify_all();
        m_cond.wait(lock, [this] { return m_done; });
        return m_reply;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_request = false;
    bool m_done = false;
    bool m_stop = false;
    int m_counter = 0;
    int m_reply = 0;
    std::thread m_thread;
};

bench_clock::duration run_reference(ping_pong& p)
{
    return time_of([&] {
        for (int i = 0; i < calls_per_run; ++i) benchmark::DoNotOptimize(p.call());
    });
}

void session_sync_call_round_trip(benchmark::State& state)
{
    session s(quiet_params());
    ping_pong reference;
    compare_alternately(
        state, calls_per_run, {"session_calls/s", "mutex_cv_calls/s"}, [&] { return run_ours(s); },
        [&] { return run_reference(reference); });
}

} // namespace

BENCHMARK(session_sync_call_round_trip)->Unit(benchmark::kMillisecond);
