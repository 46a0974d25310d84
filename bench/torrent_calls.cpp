// Round trips of synchronous torrent-handle calls from a host thread, against a bare mutex and
// condition variable ping-pong between two threads; "ratio" is our rate over the reference's
// (goal 0.5).
#include <benchmark/benchmark.h>

#include <string>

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

bench_clock::duration run_ours(torrent_handle const& h)
{
    return time_of([&] {
        for (int i = 0; i < calls_per_run; ++i)
            benchmark::DoNotOptimize(h.sync_call_ret(false, [](aux::torrent& t) { return t.is_paused(); }));
    });
}

void torrent_sync_call_round_trip(benchmark::State& state)
{
    session s(quiet_session_params());
    std::shared_ptr<aux::torrent> t;
    s.sync_call([&t](aux::session_impl& impl) {
        add_torrent_params p;
        // Moved in whole: GCC 12 wrongly sees overlapping copies (-Wrestrict) in assigning the literal.
        p.save_path = std::string(".");
        p.info_hashes.v1[0] = 1;
        t = std::make_shared<aux::torrent>(impl, false, std::move(p));
    });
    torrent_handle const h(t);
    ping_pong reference;
    compare_alternately(
        state, calls_per_run, {"torrent_calls/s", "mutex_cv_calls/s"}, [&] { return run_ours(h); },
        [&] { return run_ping_pong(reference, calls_per_run); });
}

} // namespace

BENCHMARK(torrent_sync_call_round_trip)->Unit(benchmark::kMillisecond);
