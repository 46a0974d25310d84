// RC4 of the encrypted peer stream over 16 KiB blocks, in place through the handler as the send path
// does, against the cipher's one-byte reference loop; also counts allocations per block.
#include "quillon/aux/rc4_handler.hpp"

#include "ratio_timer.hpp"
#include "support/allocation_counter.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

namespace {

constexpr std::size_t block_size = 16 * 1024;
constexpr std::size_t block_count = 64;

void rc4_blocks(benchmark::State& state)
{
    using namespace quillon::bench;
    std::vector<char> data(block_size * block_count, 'x');
    std::string const key = "twenty byte rc4 key.";
    quillon::aux::rc4_handler handler;
    handler.set_outgoing_key(key);
    quillon::aux::rc4_state reference;
    quillon::aux::rc4_init(key, reference);

    std::int64_t allocations = 0;
    compare_alternately(
        state, static_cast<double>(data.size()), {"ours_MB/s", "bytewise_MB/s", 1e6},
        [&] {
            quillon::test::allocation_counter counter;
            auto const t = time_of([&] {
                for (std::size_t off = 0; off < data.size(); off += block_size)
                {
                    std::array<std::span<char>, 1> const buffers{std::span<char>(data.data() + off, block_size)};
                    benchmark::DoNotOptimize(handler.encrypt(buffers));
                }
            });
            allocations += counter.count();
            return t;
        },
        [&] {
            return time_of([&] {
                for (std::size_t off = 0; off < data.size(); off += block_size)
                    quillon::aux::rc4_process_bytewise({data.data() + off, block_size}, reference);
                benchmark::DoNotOptimize(data.data());
            });
        });
    state.counters["allocations_per_block"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * block_count);
}

} // namespace

BENCHMARK(rc4_blocks)->Unit(benchmark::kMillisecond);
