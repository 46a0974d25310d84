// Loading .torrent files shaped to be costly (file names sharing one path hash, links to a prefix
// of many directories, chains of links) against plain files of the same size and entry count.
// "ratio" is our rate on the costly file over the rate on the plain one; "cost" is its inverse,
// the time the costly file takes in plain files' time. Goal: cost 3 or less.
#include "quillon/load_torrent.hpp"

#include "metadata/hostile_torrents.hpp"
#include "ratio_timer.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

constexpr int entries = 32000;

void load(std::string const& buffer)
{
    quillon::error_code ec;
    quillon::add_torrent_params const params = quillon::load_torrent_buffer(buffer, ec);
    if (ec || !params.ti) std::abort();
    benchmark::DoNotOptimize(params.ti->num_files());
}

void compare(benchmark::State& state, std::string (*make)(int, bool))
{
    using namespace quillon::bench;
    std::string const costly = make(entries, false);
    std::string const plain = make(entries, true);
    compare_alternately(
        state, entries, {"costly_entries/s", "plain_entries/s"}, [&] { return time_of([&] { load(costly); }); },
        [&] { return time_of([&] { load(plain); }); });
    state.counters["cost"] = 1 / state.counters["ratio"];
}

void colliding_names(benchmark::State& state) { compare(state, quillon::test::colliding_names_torrent); }
void shared_prefix_links(benchmark::State& state) { compare(state, quillon::test::shared_prefix_links_torrent); }
void link_chain(benchmark::State& state) { compare(state, quillon::test::link_chain_torrent); }

} // namespace

BENCHMARK(colliding_names)->Unit(benchmark::kMillisecond);
BENCHMARK(shared_prefix_links)->Unit(benchmark::kMillisecond);
BENCHMARK(link_chain)->Unit(benchmark::kMillisecond);
