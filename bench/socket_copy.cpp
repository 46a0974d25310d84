// 1 GiB copied over loopback TCP and read through the socket variant (alternative 0), against the
// same read through a bare Asio TCP socket; "ratio" is our rate over the reference's (goal 0.95).
#include <benchmark/benchmark.h>

#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "quillon/aux/polymorphic_socket.hpp"

#include "ratio_timer.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;
using boost::asio::ip::tcp;

constexpr std::size_t bytes_per_run = std::size_t(1) << 30;
constexpr std::size_t chunk = 64 * 1024;

// Sends bytes_per_run from one end of a loopback connection and reads them at the other through
// Reader (the variant or the bare socket), all on one thread.
template <typename Reader>
bench_clock::duration copy_through()
{
    boost::asio::io_context ioc;
    tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket sender(ioc);
    sender.connect(acceptor.local_endpoint());
    Reader reader(acceptor.accept());

    std::vector<char> out(chunk, 'x');
    std::vector<char> in(chunk);
    std::size_t sent = 0;
    std::size_t received = 0;

    std::function<void()> send_more = [&] {
        std::size_t const n = std::min(chunk, bytes_per_run - sent);
        boost::asio::async_write(sender, boost::asio::buffer(out.data(), n), [&](error_code const& ec, std::size_t w) {
            sent += w;
            if (!ec && sent < bytes_per_run) send_more();
        });
    };
    std::function<void()> read_more = [&] {
        reader.async_read_some(boost::asio::buffer(in), [&](error_code const& ec, std::size_t r) {
            received += r;
            if (!ec && received < bytes_per_run) read_more();
        });
    };
    return time_of([&] {
        send_more();
        read_more();
        ioc.run();
    });
}

void socket_copy(benchmark::State& state)
{
    compare_alternately(
        state, double(bytes_per_run), {"variant MB/s", "bare MB/s", 1e6},
        [] { return copy_through<aux::polymorphic_socket>(); }, [] { return copy_through<tcp::socket>(); });
}
BENCHMARK(socket_copy)->Iterations(12)->Unit(benchmark::kMillisecond);

} // namespace
