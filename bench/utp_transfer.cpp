// Two sessions on loopback move a torrent whose files lie in a RAM-backed folder, the downloader
// allowed only uTP, against the same pair over TCP (goal: ratio >= 0.5). The size is 256 MiB, less
// on a loaded machine or as QUILLON_UTP_TRANSFER_MIB says; the label tells which.
#include <benchmark/benchmark.h>

#include "quillon/settings_presets.hpp"
#include "session_pair.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;

// The seeder accepts both transports; the downloader's settings choose one.
settings_pack seeder_settings()
{
    settings_pack p = transfer_settings();
    settings_pack const preset = high_performance_seed();
    for (int const name : {settings_pack::send_buffer_low_watermark, settings_pack::send_buffer_watermark,
                           settings_pack::send_buffer_watermark_factor})
        p.set_int(name, preset.get_int(name));
    return p;
}

settings_pack utp_only_settings()
{
    settings_pack p = transfer_settings();
    p.set_bool(settings_pack::enable_outgoing_utp, true);
    p.set_bool(settings_pack::enable_outgoing_tcp, false);
    p.set_bool(settings_pack::enable_incoming_tcp, false);
    return p;
}

void utp_transfer(benchmark::State& state)
{
    payload_size const size = choose_size("QUILLON_UTP_TRANSFER_MIB", 256);
    state.SetLabel(size.label);
    transfer_payload const p(size.bytes, create_flags::v1_only);
    seeding_session seeder(p, seeder_settings());

    compare_alternately(
        state, double(size.bytes), {"utp MB/s", "tcp MB/s", 1e6},
        [&] { return download_once(p, seeder.ses, utp_only_settings()); },
        [&] { return download_once(p, seeder.ses, transfer_settings()); });
}
BENCHMARK(utp_transfer)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
