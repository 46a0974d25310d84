// Two sessions on loopback move a v1 torrent whose files lie in a RAM-backed folder: the
// downloader's time from being given the seeder to finishing, against a reference that moves the
// same bytes through a bare loopback TCP connection and hashes each piece with SHA-1 and writes it
// with pwrite, as the downloader must (goal: ratio >= 0.8). Beside the ratio, the CPU time each
// session spent per GiB; the seeder runs in a process of its own so that the two are told apart.
// The second benchmark's seeder is in seed mode, so it hashes every piece before serving it.
// The size is 512 MiB, less on a loaded machine or as QUILLON_BT_TRANSFER_MIB says; the label
// tells which.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "quillon/settings_presets.hpp"
#include "pipe_io.hpp"
#include "session_pair.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;
using boost::asio::ip::tcp;

constexpr double gib = 1024.0 * 1024.0 * 1024.0;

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

// User and system CPU time of every thread of this process, living or gone.
double process_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto const seconds = [](timeval const& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// A seeding session in a child process, driven through two pipes: 's' starts its CPU clock, 'c'
// asks for the CPU seconds since, end of input ends it. The bench process has no thread of its
// own when it forks.
class forked_seeder
{
public:
    forked_seeder(transfer_payload const& p, torrent_flags_t flags)
        : m_child([&p, flags](int commands, int answers) { return serve(p, flags, commands, answers); }),
          m_port(m_child.answer<int>())
    {}

    int port() const { return m_port; }
    void start_clock() { m_child.command('s'); }
    double cpu_seconds()
    {
        m_child.command('c');
        return m_child.answer<double>();
    }

private:
    static int serve(transfer_payload const& p, torrent_flags_t flags, int commands, int answers)
    {
        int code = 0;
        try
        {
            seeding_session seeder(p, seeder_settings(), flags);
            int const port = seeder.ses.listen_port();
            write_all(answers, &port, sizeof(port));
            double started = 0;
            for (char c = 0; ::read(commands, &c, 1) == 1;)
            {
                if (c == 's') started = process_cpu_seconds();
                if (c != 'c') continue;
                double const spent = process_cpu_seconds() - started;
                write_all(answers, &spent, sizeof(spent));
            }
        }
        catch (...)
        {
            code = 1;
        }
        return code;
    }

    child_process m_child;
    int m_port = 0;
};

// The CPU seconds both sides spent on one download.
struct cpu_spent
{
    double leecher = 0;
    double seeder = 0;
};

bench_clock::duration download_measured(transfer_payload const& p, forked_seeder& seeder, cpu_spent& spent)
{
    double leecher_start = 0;
    auto const took = download_from(
        p, transfer_settings(),
        [&](torrent_handle const& h) {
            seeder.start_clock();
            leecher_start = process_cpu_seconds();
            h.connect_peer({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(seeder.port())});
        },
        [&] {
            spent.leecher += process_cpu_seconds() - leecher_start;
            spent.seeder += seeder.cpu_seconds();
        });
    return took;
}

// The same bytes over a bare loopback TCP connection, each piece hashed with SHA-1 and written
// with pwrite into a file in a temporary folder of the same kind as the downloader's.
bench_clock::duration reference_download(transfer_payload const& p)
{
    test::temp_folder dir(ram_folder());
    std::string const path = dir.path() + "/payload";
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open the reference's file");
    std::size_t const piece = static_cast<std::size_t>(p.ti->piece_length());
    boost::asio::io_context ioc;
    tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket sender(ioc);
    sender.connect(acceptor.local_endpoint());
    tcp::socket reader = acceptor.accept();
    std::vector<char> in(piece);
    auto const took = time_of([&] {
        std::thread send([&] { boost::asio::write(sender, boost::asio::buffer(p.bytes)); });
        for (std::size_t at = 0; at < p.bytes.size();)
        {
            std::size_t const want = std::min(piece, p.bytes.size() - at);
            boost::asio::read(reader, boost::asio::buffer(in.data(), want));
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            EVP_Digest(in.data(), want, digest, &length, EVP_sha1(), nullptr);
            benchmark::DoNotOptimize(digest);
            if (::pwrite(fd, in.data(), want, static_cast<off_t>(at)) != static_cast<ssize_t>(want))
                throw std::runtime_error("the reference's pwrite failed");
            at += want;
        }
        send.join();
    });
    ::close(fd);
    return took;
}

void report_cpu(benchmark::State& state, cpu_spent const& spent, std::size_t bytes)
{
    double const gibs = double(bytes) * double(state.iterations()) / gib;
    state.counters["leecher CPU-s/GiB"] = spent.leecher / gibs;
    state.counters["seeder CPU-s/GiB"] = spent.seeder / gibs;
}

void bt_transfer(benchmark::State& state)
{
    payload_size const size = choose_size("QUILLON_BT_TRANSFER_MIB", 512);
    state.SetLabel(size.label);
    // The reference hashes with SHA-1 alone, so the torrent is v1: a hybrid one hashes every byte
    // twice, with SHA-256 as well.
    transfer_payload const p(size.bytes, create_flags::v1_only);
    forked_seeder seeder(p, {});
    cpu_spent spent;
    compare_alternately(
        state, double(size.bytes), {"transfer MB/s", "reference MB/s", 1e6},
        [&] { return download_measured(p, seeder, spent); }, [&] { return reference_download(p); });
    report_cpu(state, spent, size.bytes);
}
BENCHMARK(bt_transfer)->Iterations(2)->Unit(benchmark::kMillisecond);

// A seeder in seed mode hashes each piece the first time it is asked for: a new one per download.
void bt_transfer_seed_mode(benchmark::State& state)
{
    payload_size const size = choose_size("QUILLON_BT_TRANSFER_MIB", 512);
    state.SetLabel(size.label);
    transfer_payload const p(size.bytes, create_flags::v1_only);
    cpu_spent spent;
    compare_alternately(
        state, double(size.bytes), {"transfer MB/s", "reference MB/s", 1e6},
        [&] {
            forked_seeder seeder(p, torrent_flags::seed_mode);
            return download_measured(p, seeder, spent);
        },
        [&] { return reference_download(p); });
    report_cpu(state, spent, size.bytes);
}
BENCHMARK(bt_transfer_seed_mode)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
