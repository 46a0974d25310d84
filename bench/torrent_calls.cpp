// Round trips of synchronous torrent-handle calls from a host thread, against a bare mutex and
// condition variable ping-pong between two threads; "ratio" is our rate over the reference's
// (goal 0.5).
#include <benchmark/benchmark.h>

#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/impl/session_handle.hpp"
#include "quillon/impl/torrent_handle.hpp"
#include "quillon/session.hpp"

#include "call_reference.hpp"
#include "ratio_timer.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;

constexpr int calls_per_run = 2000;

// A torrent of the session answering a one-flag read, as is_paused does.
struct bench_torrent final : aux::torrent
{
    explicit bench_torrent(aux::session_interface& s) : ses(s) {}
    info_hash_t info_hashes() const override { return {}; }
    std::int32_t alert_name(alert_string_arena&) override { return -1; }
    aux::session_interface* session() noexcept override { return &ses; }
    bool is_paused() const { return paused; }

    aux::session_interface& ses;
    bool paused = false;
};

bench_clock::duration run_ours(torrent_handle const& h)
{
    return time_of([&] {
        for (int i = 0; i < calls_per_run; ++i)
            benchmark::DoNotOptimize(
                h.sync_call_ret(false, [](aux::torrent& t) { return static_cast<bench_torrent&>(t).is_paused(); }));
    });
}

void torrent_sync_call_round_trip(benchmark::State& state)
{
    session s(quiet_session_params());
    auto* impl = s.sync_call_ret([](aux::session_impl& i) { return &i; });
    auto t = std::make_shared<bench_torrent>(*impl);
    torrent_handle const h(t);
    ping_pong reference;
    compare_alternately(
        state, calls_per_run, {"torrent_calls/s", "mutex_cv_calls/s"}, [&] { return run_ours(h); },
        [&] { return run_ping_pong(reference, calls_per_run); });
}

} // namespace

BENCHMARK(torrent_sync_call_round_trip)->Unit(benchmark::kMillisecond);
