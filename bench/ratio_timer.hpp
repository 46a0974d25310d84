// Times our code and a reference alternately in one benchmark run and reports both rates and their ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace quillon::bench {

using bench_clock = std::chrono::steady_clock;

// How long one call of f took.
template <typename F>
bench_clock::duration time_of(F&& f)
{
    auto const start = bench_clock::now();
    f();
    return bench_clock::now() - start;
}

// The counter names of the two rates and the unit they count in (1e6 for MB/s).
struct rate_names
{
    char const* ours;
    char const* reference;
    double unit = 1;
};

// Runs each side once per iteration, each returning the time it spent, and sets both rates of
// work_per_run units and "ratio": our rate over the reference's.
template <typename Ours, typename Reference>
void compare_alternately(benchmark::State& state, double work_per_run, rate_names names, Ours ours_run,
                         Reference reference_run)
{
    bench_clock::duration ours{}, reference{};
    bool ours_first = true;
    for (auto _ : state)
    {
        // Alternate the order so that neither side always runs on a warm cache.
        if (ours_first)
        {
            ours += ours_run();
            reference += reference_run();
        }
        else
        {
            reference += reference_run();
            ours += ours_run();
        }
        ours_first = !ours_first;
    }
    double const work = work_per_run * static_cast<double>(state.iterations());
    double const ours_s = std::chrono::duration<double>(ours).count();
    double const reference_s = std::chrono::duration<double>(reference).count();
    state.counters[names.ours] = work / ours_s / names.unit;
    state.counters[names.reference] = work / reference_s / names.unit;
    state.counters["ratio"] = reference_s / ours_s;
}

} // namespace quillon::bench
