// Two sessions on loopback move a torrent whose files lie in a RAM-backed folder: the downloader's
// time from being given the seeder to finishing, against the lesser of a bare loopback TCP copy of
// those bytes and OpenSSL's SHA-1 over them (goal: ratio >= 0.5). The size is 512 MiB, less on a
// loaded machine or as QUILLON_BT_TRANSFER_MIB says; the label tells which.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "quillon/settings_presets.hpp"
#include "session_pair.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;

// A seeder tuned as the library's high-performance preset tunes it: with the default floor of the
// send watermark a connection keeps one 16 KiB disk read in flight until a second of upload has
// been measured, which is most of a loopback transfer.
settings_pack seeder_settings()
{
    settings_pack p = transfer_settings();
    settings_pack const preset = high_performance_seed();
    for (int const name : {settings_pack::send_buffer_low_watermark, settings_pack::send_buffer_watermark,
                           settings_pack::send_buffer_watermark_factor})
        p.set_int(name, preset.get_int(name));
    return p;
}

// The same bytes through a bare loopback TCP connection on one thread.
bench_clock::duration loopback_copy(std::vector<char> const& bytes)
{
    constexpr std::size_t chunk = 64 * 1024;
    boost::asio::io_context ioc;
    tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket sender(ioc);
    sender.connect(acceptor.local_endpoint());
    tcp::socket reader = acceptor.accept();
    std::vector<char> in(chunk);
    std::size_t sent = 0;
    std::size_t received = 0;
    std::function<void()> send_more = [&] {
        std::size_t const n = std::min(chunk, bytes.size() - sent);
        boost::asio::async_write(sender, boost::asio::buffer(bytes.data() + sent, n),
                                 [&](error_code const& ec, std::size_t w) {
                                     sent += w;
                                     if (!ec && sent < bytes.size()) send_more();
                                 });
    };
    std::function<void()> read_more = [&] {
        reader.async_read_some(boost::asio::buffer(in), [&](error_code const& ec, std::size_t r) {
            received += r;
            if (!ec && received < bytes.size()) read_more();
        });
    };
    return time_of([&] {
        send_more();
        read_more();
        ioc.run();
    });
}

bench_clock::duration sha1_over(std::vector<char> const& bytes)
{
    return time_of([&] {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha1(), nullptr);
        benchmark::DoNotOptimize(out);
    });
}

void bt_transfer(benchmark::State& state)
{
    payload_size const size = choose_size("QUILLON_BT_TRANSFER_MIB", 512);
    state.SetLabel(size.label);
    // The reference hashes with SHA-1 alone, so the torrent is v1: a hybrid one hashes every byte
    // twice, with SHA-256 as well.
    transfer_payload const p(size.bytes, create_flags::v1_only);
    seeding_session seeder(p, seeder_settings());

    compare_alternately(
        state, double(size.bytes), {"transfer MB/s", "reference MB/s", 1e6},
        [&] { return download_once(p, seeder.ses, transfer_settings()); },
        [&] { return std::max(loopback_copy(p.bytes), sha1_over(p.bytes)); });
}
BENCHMARK(bt_transfer)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
