// A torrent downloaded from a loopback HTTP server through its web seed alone into a RAM-backed
// folder, from the moment the seed is added to the finish, against one plain GET of the whole file
// from the same server read into a buffer (goal: ratio >= 0.7). The size is 256 MiB, less on a
// loaded machine or as QUILLON_WEBSEED_MIB says; the label tells which.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "session_pair.hpp"
#include "support/range_http_server.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;
using boost::asio::ip::tcp;

// The payload's one file as the server names it.
constexpr char const* payload_path = "/shared/payload";

bench_clock::duration web_seed_download(transfer_payload const& p, test::range_http_server const& server)
{
    return download_from(p, transfer_settings(),
                         [&server](torrent_handle const& h) { h.add_url_seed(server.url(payload_path)); });
}

// One GET of the whole file, its body read and dropped.
bench_clock::duration plain_fetch(std::size_t size, test::range_http_server const& server)
{
    return time_of([&] {
        boost::asio::io_context ioc;
        tcp::socket s(ioc);
        s.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
        std::string const request = std::string("GET ") + payload_path
                                    + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-" + std::to_string(size - 1)
                                    + "\r\n\r\n";
        boost::asio::write(s, boost::asio::buffer(request));
        boost::asio::streambuf head;
        std::size_t const head_size = boost::asio::read_until(s, head, "\r\n\r\n");
        std::size_t left = size - (head.size() - head_size);
        std::vector<char> buffer(64 * 1024);
        while (left > 0) left -= s.read_some(boost::asio::buffer(buffer.data(), std::min(buffer.size(), left)));
    });
}

void webseed(benchmark::State& state)
{
    payload_size const size = choose_size("QUILLON_WEBSEED_MIB", 256);
    state.SetLabel(size.label);
    transfer_payload const p(size.bytes);
    test::range_http_server const server(p.seed_dir.path());

    compare_alternately(
        state, double(size.bytes), {"web seed MB/s", "plain GET MB/s", 1e6},
        [&] { return web_seed_download(p, server); }, [&] { return plain_fetch(size.bytes, server); });
}
BENCHMARK(webseed)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
