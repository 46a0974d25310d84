// What the call benchmarks share: a quiet loopback session and their reference, the least a
// cross-thread round trip can cost.
#pragma once

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "quillon/session_params.hpp"
#include "quillon/settings_pack.hpp"
#include "support/settings_packs.hpp"

#include "ratio_timer.hpp"

namespace quillon::bench {

inline session_params quiet_session_params() { return session_params(test::loopback_settings(), {}); }

// Hands a request to a waiting thread and waits for its answer, under one mutex and one condition
// variable.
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

// `calls` round trips through p.
inline bench_clock::duration run_ping_pong(ping_pong& p, int calls)
{
    return time_of([&] {
        for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(p.call());
    });
}

} // namespace quillon::bench
