// The HTTP response parser on a 1 MiB status, header, chunk-size or trailer line that arrives in
// 1,460-byte reads, against the same bytes parsed in one read (goal 0.5: small reads cost at most
// twice the whole). "ratio" is our rate over the reference's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <span>
#include <string>

#include "quillon/aux/http_parser.hpp"

#include "ratio_timer.hpp"

namespace {

using quillon::aux::http_parser;
using namespace quillon::bench;

constexpr std::size_t line_size = 1024 * 1024;
constexpr std::size_t read_size = 1460;

// Feeds the message growing by `step` bytes per call, as a connection's receive buffer grows.
void parse(std::string const& message, std::size_t step)
{
    http_parser p;
    bool error = false;
    for (std::size_t n = std::min(step, message.size());; n = std::min(n + step, message.size()))
    {
        p.incoming(std::span<char const>(message.data(), n), error);
        if (n == message.size()) break;
    }
    benchmark::DoNotOptimize(p.headers());
    if (error || !p.finished()) std::abort();
}

std::string long_line_message(int kind)
{
    std::string const filler(line_size, 'x');
    std::string const chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    switch (kind)
    {
    case 0: return "HTTP/1.1 200 " + filler + "\r\nContent-Length: 2\r\n\r\nok";
    case 1: return "HTTP/1.1 200 OK\r\nX-Long: " + filler + "\r\nContent-Length: 2\r\n\r\nok";
    case 2: return chunked + std::string(line_size, '0') + "2\r\nok\r\n0\r\n\r\n";
    default: return chunked + "2\r\nok\r\n0\r\nX-Long: " + filler + "\r\n\r\n";
    }
}

void long_line_in_small_reads(benchmark::State& state)
{
    std::string const message = long_line_message(int(state.range(0)));
    compare_alternately(
        state, double(message.size()), {"small reads MB/s", "one read MB/s", 1e6},
        [&] { return time_of([&] { parse(message, read_size); }); },
        [&] { return time_of([&] { parse(message, message.size()); }); });
}
// 0 status line, 1 header line, 2 chunk-size line, 3 trailer line.
BENCHMARK(long_line_in_small_reads)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

} // namespace
