// Round trips of synchronous session calls from a host thread, against a bare mutex and condition
// variable ping-pong between two threads; "ratio" is our rate over the reference's (goal 0.5).
#include <benchmark/benchmark.h>

#include "quillon/impl/session_handle.hpp"
#include "quillon/session.hpp"

#include "call_reference.hpp"
#include "ratio_timer.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;

constexpr int calls_per_run = 2000;

bench_clock::duration run_ours(session& s)
{
    return time_of([&] {
        for (int i = 0; i < calls_per_run; ++i)
            benchmark::DoNotOptimize(s.sync_call_ret([](aux::session_impl& impl) { return impl.num_connections(); }));
    });
}

void session_sync_call_round_trip(benchmark::State& state)
{
    session s(quiet_session_params());
    ping_pong reference;
    compare_alternately(
        state, calls_per_run, {"session_calls/s", "mutex_cv_calls/s"}, [&] { return run_ours(s); },
        [&] { return run_ping_pong(reference, calls_per_run); });
}

} // namespace

BENCHMARK(session_sync_call_round_trip)->Unit(benchmark::kMillisecond);
