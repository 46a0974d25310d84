// Two sessions on loopback move a torrent whose files lie in a RAM-backed folder: the downloader's
// time from being given the seeder to finishing, against the lesser of a bare loopback TCP copy of
// those bytes and OpenSSL's SHA-1 over them (goal: ratio >= 0.5). The size is 512 MiB, less on a
// loaded machine or as QUILLON_BT_TRANSFER_MIB says; the label tells which.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "quillon/alert.hpp"
#include "quillon/create_torrent.hpp"
#include "quillon/list_files.hpp"
#include "quillon/session.hpp"
#include "quillon/settings_presets.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/torrent_status.hpp"
#include "ratio_timer.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;

struct payload_size
{
    std::size_t bytes;
    std::string label;
};

payload_size choose_size()
{
    if (char const* forced = std::getenv("QUILLON_BT_TRANSFER_MIB"))
    {
        std::size_t const mib = std::strtoull(forced, nullptr, 10);
        return {mib << 20, std::to_string(mib) + " MiB (QUILLON_BT_TRANSFER_MIB)"};
    }
    double load = 0;
    getloadavg(&load, 1);
    double const cores = std::max(1u, std::thread::hardware_concurrency());
    if (load > cores / 2)
        return {std::size_t(128) << 20, "128 MiB instead of 512: load " + std::to_string(int(load)) + " on "
                                            + std::to_string(int(cores)) + " cores"};
    return {std::size_t(512) << 20, "512 MiB"};
}

// RAM-backed where the system has it, so that neither side waits for a disk.
std::filesystem::path ram_folder()
{
    return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
}

struct payload
{
    test::temp_folder seed_dir{ram_folder()};
    std::vector<char> bytes;
    std::shared_ptr<torrent_info> ti;

    explicit payload(std::size_t size) : bytes(size)
    {
        std::mt19937_64 random(42);
        for (std::size_t i = 0; i + 8 <= size; i += 8)
        {
            std::uint64_t const word = random();
            std::memcpy(bytes.data() + i, &word, 8);
        }
        std::filesystem::create_directories(seed_dir / "shared");
        test::write_file(seed_dir / "shared/payload", std::string_view(bytes.data(), bytes.size()));
        create_torrent ct(list_files(seed_dir / "shared"));
        error_code ec;
        set_piece_hashes(ct, seed_dir.path(), {}, ec);
        if (ec) throw system_error(ec);
        std::vector<char> const buf = ct.generate_buf();
        ti = std::make_shared<torrent_info>(std::span<char const>(buf));
    }
};

settings_pack bench_settings()
{
    settings_pack p = test::loopback_settings();
    // Over TCP, as the reference copies.
    p.set_bool(settings_pack::enable_outgoing_utp, false);
    // Only what the bench waits for: a piece alert per piece would fill the queue.
    p.set_int(settings_pack::alert_mask,
              static_cast<int>(static_cast<std::uint32_t>(alert_category::status | alert_category::error)));
    return p;
}

// A seeder tuned as the library's high-performance preset tunes it: with the default floor of the
// send watermark a connection keeps one 16 KiB disk read in flight until a second of upload has
// been measured, which is most of a loopback transfer.
settings_pack seeder_settings()
{
    settings_pack p = bench_settings();
    settings_pack const preset = high_performance_seed();
    for (int const name : {settings_pack::send_buffer_low_watermark, settings_pack::send_buffer_watermark,
                           settings_pack::send_buffer_watermark_factor})
        p.set_int(name, preset.get_int(name));
    return p;
}

// In the state and started: the auto-manager starts a new torrent on its next run, which the
// transfer should not be timed waiting for.
bool running_in(torrent_handle const& h, torrent_status::state_t state)
{
    torrent_status const st = h.status({});
    return st.state == state && !(st.flags & torrent_flags::paused);
}

void wait_for_state(session& s, torrent_handle const& h, torrent_status::state_t state)
{
    auto const deadline = bench_clock::now() + 600s;
    while (!running_in(h, state))
    {
        if (bench_clock::now() > deadline) throw std::runtime_error("torrent never reached its state");
        s.wait_for_alert(100ms);
        std::vector<alert*> ignored;
        s.pop_alerts(&ignored);
    }
}

// From handing the downloader the seeder's address to its torrent_finished_alert.
bench_clock::duration download_once(payload const& p, session& seeder)
{
    test::temp_folder download_dir(ram_folder());
    session downloader(session_params(bench_settings(), {}));
    add_torrent_params params;
    params.ti = std::make_shared<torrent_info>(*p.ti);
    params.save_path = download_dir.path();
    torrent_handle const h = downloader.add_torrent(params);
    wait_for_state(downloader, h, torrent_status::downloading);

    auto const start = bench_clock::now();
    h.connect_peer({boost::asio::ip::make_address("127.0.0.1"), seeder.listen_port()});
    auto const deadline = start + 600s;
    for (bool finished = false; !finished;)
    {
        if (bench_clock::now() > deadline) throw std::runtime_error("the download never finished");
        downloader.wait_for_alert(100ms);
        std::vector<alert*> alerts;
        downloader.pop_alerts(&alerts);
        for (alert* a : alerts) finished = finished || a->type() == torrent_finished_alert::alert_type;
    }
    return bench_clock::now() - start;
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
    payload_size const size = choose_size();
    state.SetLabel(size.label);
    payload const p(size.bytes);

    session seeder(session_params(seeder_settings(), {}));
    add_torrent_params params;
    params.ti = p.ti;
    params.save_path = p.seed_dir.path();
    torrent_handle const h = seeder.add_torrent(params);
    wait_for_state(seeder, h, torrent_status::seeding);

    compare_alternately(
        state, double(size.bytes), {"transfer MB/s", "reference MB/s", 1e6}, [&] { return download_once(p, seeder); },
        [&] { return std::max(loopback_copy(p.bytes), sha1_over(p.bytes)); });
}
BENCHMARK(bt_transfer)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
