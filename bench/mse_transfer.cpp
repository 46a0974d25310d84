// Message stream encryption's cost: RC4 of the peer stream over 16 KiB blocks, in place through the
// handler as the send path does, against the cipher's one-byte reference loop (goal: ratio >= 1.5,
// no allocation per block); and a whole transfer between two sessions on loopback with RC4 chosen
// against the same transfer in plaintext (goal: ratio >= 0.5). The transfer moves 64 MiB, or what
// QUILLON_MSE_TRANSFER_MIB says.
#include "quillon/aux/rc4_handler.hpp"

#include "ratio_timer.hpp"
#include "session_pair.hpp"
#include "support/allocation_counter.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <string>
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

void rc4_transfer(benchmark::State& state)
{
    using namespace quillon;
    using namespace quillon::bench;
    std::size_t mib = 64;
    if (char const* forced = std::getenv("QUILLON_MSE_TRANSFER_MIB")) mib = std::strtoull(forced, nullptr, 10);
    state.SetLabel(std::to_string(mib) + " MiB");
    transfer_payload const p(mib << 20);

    // Takes plain handshakes, and picks RC4 when a peer offers it.
    settings_pack seed_settings = transfer_settings();
    seed_settings.set_int(settings_pack::allowed_enc_level, settings_pack::pe_rc4);
    seeding_session seeder(p, seed_settings);

    settings_pack plain = transfer_settings();
    plain.set_int(settings_pack::out_enc_policy, settings_pack::pe_disabled);
    settings_pack rc4 = transfer_settings();
    rc4.set_int(settings_pack::out_enc_policy, settings_pack::pe_forced);
    rc4.set_int(settings_pack::allowed_enc_level, settings_pack::pe_rc4);

    compare_alternately(
        state, double(p.bytes.size()), {"rc4 MB/s", "plaintext MB/s", 1e6},
        [&] { return download_once(p, seeder.ses, rc4); }, [&] { return download_once(p, seeder.ses, plain); });
}

} // namespace

BENCHMARK(rc4_blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(rc4_transfer)->Iterations(2)->Unit(benchmark::kMillisecond);
