// The torrent registry at 100,000 torrents: lookups by info-hash and by obfuscated hash against a
// bare hash map of 20-byte keys (goal: ratio >= 0.8), and adding and removing torrents at 100,000
// against 1,000 torrents ("ratio" is the small registry's cost per operation over the large one's,
// so >= 0.67 meets the goal of at most 1.5 times the cost).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "quillon/aux/torrent_registry.hpp"

#include "ratio_timer.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;

// The registry is a template over the torrent type, so this one carries nothing but its hash and
// no cost of a real torrent enters the timings.
struct bench_torrent
{
    info_hash_t ih;
};

using bench_registry = aux::basic_torrent_registry<bench_torrent>;

constexpr int large = 100000;
constexpr int small = 1000;

// Draws 20 bytes per hash, one generator call per byte with the low 8 bits kept. The generator
// belongs to the caller, so a fixed seed gives the same hashes on every run, and a second call
// continues the sequence instead of repeating it.
std::vector<std::shared_ptr<bench_torrent>> make_torrents(int n, std::mt19937& rng)
{
    std::vector<std::shared_ptr<bench_torrent>> out;
    out.reserve(std::size_t(n));
    for (int i = 0; i < n; ++i)
    {
        sha1_hash h;
        for (auto& b : h) b = std::uint8_t(rng());
        out.push_back(std::make_shared<bench_torrent>(bench_torrent{info_hash_t(h)}));
    }
    return out;
}

// Takes the leading bytes of the key as its hash. The keys are random already, so further mixing
// would only slow the reference map down.
struct key_hash
{
    std::size_t operator()(sha1_hash const& h) const noexcept
    {
        std::size_t w;
        std::memcpy(&w, h.data(), sizeof(w));
        return w;
    }
};

struct lookup_setup
{
    lookup_setup()
    {
        std::mt19937 rng(25);
        torrents = make_torrents(large, rng);
        for (auto const& t : torrents)
        {
            registry.insert(t->ih, t);
            // The map holds bare pointers, which stay valid because `torrents` keeps the owners
            // and, being declared first, is destroyed last.
            reference.emplace(t->ih.v1, t.get());
            obfuscated.push_back(aux::obfuscated_hash(t->ih.v1));
        }
        order.resize(torrents.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Lookups in insertion order could profit from neighbouring allocations. Both sides walk
        // this one shuffled order, so they meet the same access pattern.
        std::shuffle(order.begin(), order.end(), rng);
        for (auto& b : mask) b = std::uint8_t(rng());
        // The lookup is given the masked hash and the mask, and XOR with the same mask undoes
        // itself: 0x5a under mask byte 0x0f is stored as 0x55, and 0x55 ^ 0x0f is 0x5a again.
        for (auto& o : obfuscated)
            for (std::size_t i = 0; i < o.size(); ++i) o[i] ^= mask[i];
    }

    std::vector<std::shared_ptr<bench_torrent>> torrents;
    bench_registry registry;
    std::unordered_map<sha1_hash, bench_torrent*, key_hash> reference;
    std::vector<sha1_hash> obfuscated;
    std::vector<std::size_t> order;
    sha1_hash mask;
};

// Dereferences the result of find untested, so `keys` must run parallel to `torrents` and contain
// only hashes that are in the map.
bench_clock::duration run_reference(lookup_setup const& s, std::vector<sha1_hash> const& keys)
{
    return time_of([&] {
        for (std::size_t i : s.order) benchmark::DoNotOptimize(s.reference.find(keys[i])->second);
    });
}

void registry_find_torrent(benchmark::State& state)
{
    // Static, because the library may call a benchmark function several times while it settles the
    // iteration count, and building 100,000 entries each time would be slow.
    static lookup_setup const s;
    std::vector<sha1_hash> keys;
    std::vector<info_hash_t> hashes;
    for (auto const& t : s.torrents)
    {
        keys.push_back(t->ih.v1);
        // Keys are copied into flat vectors so that the timed loops don't reach through a torrent
        // pointer to get them.
        hashes.push_back(t->ih);
    }
    compare_alternately(
        state, large, {"find/s", "hash_map_find/s"},
        [&] {
            return time_of([&] {
                for (std::size_t i : s.order) benchmark::DoNotOptimize(s.registry.find(hashes[i]));
            });
        },
        [&] { return run_reference(s, keys); });
}

void registry_find_encrypted_torrent(benchmark::State& state)
{
    static lookup_setup const s;
    std::vector<sha1_hash> keys;
    for (auto const& t : s.torrents) keys.push_back(t->ih.v1);
    compare_alternately(
        state, large, {"find_encrypted/s", "hash_map_find/s"},
        [&] {
            return time_of([&] {
                for (std::size_t i : s.order)
                    benchmark::DoNotOptimize(s.registry.find_obfuscated(s.obfuscated[i], s.mask));
            });
        },
        [&] { return run_reference(s, keys); });
}

// Removes `batch` torrents at random places and adds them back, in a registry of `base` others.
struct churn
{
    // Draws with replacement, then sorts by pointer and drops repeats, so that run() erases and
    // inserts each torrent once. `moving` may thus be shorter than `batch`: 500 draws from 1,500
    // torrents leave about 425.
    churn(int base, int batch, std::mt19937& rng) : torrents(make_torrents(base + batch, rng))
    {
        for (auto const& t : torrents) registry.insert(t->ih, t);
        for (int i = 0; i < batch; ++i) moving.push_back(torrents[std::size_t(rng()) % torrents.size()]);
        std::sort(moving.begin(), moving.end());
        moving.erase(std::unique(moving.begin(), moving.end()), moving.end());
    }
    // Puts back all it took out, so each run starts with the same set of torrents. `moving` shares
    // ownership, which keeps them alive while they are out of the registry.
    bench_clock::duration run()
    {
        return time_of([&] {
            for (auto const& t : moving) registry.erase(t->ih);
            for (auto const& t : moving) registry.insert(t->ih, t);
        });
    }
    std::vector<std::shared_ptr<bench_torrent>> torrents;
    std::vector<std::shared_ptr<bench_torrent>> moving;
    bench_registry registry;
};

void registry_add_remove_scales(benchmark::State& state)
{
    std::mt19937 rng(26);
    churn big(large, small / 2, rng);
    churn little(small, small / 2, rng);
    // Per operation: both move the same number of torrents (duplicates aside).
    double const big_ops = double(big.moving.size());
    double const little_ops = double(little.moving.size());
    bench_clock::duration big_time{}, little_time{};
    // Both registries run in every iteration, so a change in machine load falls on the two sums
    // alike.
    for (auto _ : state)
    {
        big_time += big.run();
        little_time += little.run();
    }
    // The time is summed over all iterations but the count is of one run, so the iterations are
    // divided out below; in the ratio they cancel. With 500 torrents, 10 iterations and 1 ms in
    // total, this is 2e-6 s and the counter shows 200 ns for one removal plus one insertion.
    double const big_per_op = std::chrono::duration<double>(big_time).count() / big_ops;
    double const little_per_op = std::chrono::duration<double>(little_time).count() / little_ops;
    state.counters["ns_per_op_100k"] = big_per_op * 1e9 / double(state.iterations());
    state.counters["ns_per_op_1k"] = little_per_op * 1e9 / double(state.iterations());
    state.counters["ratio"] = little_per_op / big_per_op;
}

} // namespace

BENCHMARK(registry_find_torrent)->Unit(benchmark::kMillisecond);
BENCHMARK(registry_find_encrypted_torrent)->Unit(benchmark::kMillisecond);
BENCHMARK(registry_add_remove_scales)->Unit(benchmark::kMillisecond);
