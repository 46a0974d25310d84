// The piece picker with 100,000 pieces and 200 peers of random bitfields: a 16-block rarest-first
// pick and one HAVE, each against one linear pass over the piece array in the same run. "ratio"
// is how many of our operations fit in one pass (goal: at least 20 picks, 200 HAVEs).
#include "quillon/aux/counters.hpp"
#include "quillon/aux/piece_picker.hpp"

#include "support/allocation_counter.hpp"
#include "ratio_timer.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

using quillon::piece_block;
using quillon::piece_index_t;
using quillon::typed_bitfield;
using quillon::aux::piece_picker;

constexpr int num_pieces = 100000;
constexpr int num_peers = 200;
constexpr int piece_size = 256 * 1024;
constexpr int ops_per_run = 1000;

struct swarm
{
    piece_picker picker{std::int64_t{num_pieces} * piece_size, piece_size};
    std::vector<typed_bitfield<piece_index_t>> peers;
    quillon::aux::counters counters;
    std::vector<piece_block> picked;

    swarm()
    {
        std::mt19937 rng(7);
        for (int i = 0; i < num_peers; ++i)
        {
            typed_bitfield<piece_index_t> bits(num_pieces);
            for (int p = 0; p < num_pieces; ++p)
                if (rng() & 1) bits.set_bit(piece_index_t(p));
            picker.add_availability(bits);
            peers.push_back(std::move(bits));
        }
        picked.reserve(64);
        pick(0);
    }

    void pick(int peer)
    {
        picked.clear();
        picker.pick_pieces(peers[static_cast<std::size_t>(peer)], picked, 16, 0, nullptr,
                           quillon::aux::picker_options::rarest_first, {}, num_peers, counters);
    }

    // The reference: one pass reading every piece's entry.
    long linear_pass() const
    {
        long sum = 0;
        for (piece_index_t p(0); p < piece_index_t(num_pieces); ++p) sum += picker.piece_peer_count(p);
        return sum;
    }
};

swarm& shared_swarm()
{
    static auto s = std::make_unique<swarm>();
    return *s;
}

template <typename Op>
quillon::bench::bench_clock::duration per_op(Op&& op)
{
    return quillon::bench::time_of([&] {
               for (int i = 0; i < ops_per_run; ++i) op(i);
           })
           / ops_per_run;
}

void pick_vs_linear_pass(benchmark::State& state)
{
    using namespace quillon::bench;
    swarm& s = shared_swarm();
    std::int64_t allocations = 0;
    compare_alternately(
        state, 1, {"picks/s", "passes/s"},
        [&] {
            quillon::test::allocation_counter counter;
            auto const t = per_op([&](int i) { s.pick(i % num_peers); });
            allocations += counter.count();
            return t;
        },
        [&] { return time_of([&] { benchmark::DoNotOptimize(s.linear_pass()); }); });
    // Warm picks must not allocate.
    state.counters["allocations"] = static_cast<double>(allocations);
}

void have_vs_linear_pass(benchmark::State& state)
{
    using namespace quillon::bench;
    swarm& s = shared_swarm();
    compare_alternately(
        state, 1, {"haves/s", "passes/s"},
        [&] {
            // A HAVE and a DONT_HAVE of the same piece in turn, so the swarm stays as it was.
            return per_op([&](int i) {
                piece_index_t const p((i * 7919) % num_pieces);
                if (i % 2 == 0)
                    s.picker.add_availability(p);
                else
                    s.picker.remove_availability(piece_index_t(((i - 1) * 7919) % num_pieces));
            });
        },
        [&] { return time_of([&] { benchmark::DoNotOptimize(s.linear_pass()); }); });
}

} // namespace

BENCHMARK(pick_vs_linear_pass)->Unit(benchmark::kMicrosecond);
BENCHMARK(have_vs_linear_pass)->Unit(benchmark::kMicrosecond);
