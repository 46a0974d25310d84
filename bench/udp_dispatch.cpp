// Bursts of 1,400-byte loopback datagrams drained through the listen socket's read loop to
// consumers that take nothing (so each datagram passes every test on its way to the trackers),
// against a bare recvmmsg loop of 50 on the same kind of socket; "ratio" is our rate over the
// reference's (goal 0.8). "allocations" counts heap allocations per drained burst (goal 0).
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <sys/socket.h>

#include "quillon/aux/listen_socket.hpp"
#include "quillon/aux/udp_dispatch.hpp"
#include "support/allocation_counter.hpp"

#include "ratio_timer.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;
using boost::asio::ip::udp;

// A whole burst waits in the receiving socket before it is drained, so 64 * 1,400 = 89,600 payload
// bytes, plus the kernel's overhead, must fit its receive buffer.
constexpr int datagrams_per_burst = 64;
constexpr std::size_t datagram_size = 1400;

struct null_consumers final : aux::udp_packet_consumers
{
    std::int64_t seen = 0;
    bool utp_packet(std::weak_ptr<aux::listen_socket_t> const&, udp::endpoint const&, std::span<char const>) override
    {
        return false;
    }
    bool dht_running() const override { return false; }
    bool dht_packet(aux::listen_socket_handle const&, udp::endpoint const&, std::span<char const>) override
    {
        return false;
    }
    void dht_error(error_code const&, udp::endpoint const&) override {}
    bool tracker_packet(udp::endpoint const&, std::span<char const> data) override
    {
        // Only the size is used, much as the reference only adds up msg_len, so neither side pays
        // for reading the payload.
        seen += std::int64_t(data.size());
        return false;
    }
    bool tracker_packet_hostname(std::string_view, std::span<char const>) override { return false; }
    void read_error(error_code const&) override {}
    void drained() override {}
};

// Built from the context alone; the other members come from their initialisers. `ioc` has to stay
// first, because `sock` is made from it.
struct burst_sender
{
    boost::asio::io_context& ioc;
    udp::socket sock{ioc, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    std::vector<char> payload = std::vector<char>(datagram_size, 'x');

    void send_to(udp::endpoint const& to)
    {
        for (int i = 0; i < datagrams_per_burst; ++i) sock.send_to(boost::asio::buffer(payload), to);
    }
};

// The reference: recvmmsg of up to 50 into fixed buffers until the socket would block.
std::int64_t drain_with_recvmmsg(int fd)
{
    constexpr int batch = 50;
    // Static to keep 50 * 2,048 = 102,400 bytes off the stack and to reuse the same memory for
    // every burst. Two threads must not run this function at once.
    static std::array<std::array<char, 2048>, batch> buffers;
    std::array<mmsghdr, batch> messages{};
    std::array<iovec, batch> iovs{};
    std::array<sockaddr_storage, batch> from{};
    std::int64_t bytes = 0;
    for (;;)
    {
        // Rebuilt before each call, because the kernel writes to the headers: msg_namelen comes
        // back as the length of the actual sender address.
        for (int i = 0; i < batch; ++i)
        {
            iovs[i] = {buffers[i].data(), buffers[i].size()};
            messages[i].msg_hdr = {};
            messages[i].msg_hdr.msg_iov = &iovs[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &from[i];
            messages[i].msg_hdr.msg_namelen = sizeof(from[i]);
        }
        // MSG_DONTWAIT makes an empty socket return -1 instead of blocking. A full burst of 64
        // takes three calls: 50 datagrams, then 14, then the one that finds nothing and ends the
        // loop.
        int const n = recvmmsg(fd, messages.data(), batch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) bytes += messages[i].msg_len;
    }
    return bytes;
}

void udp_dispatch(benchmark::State& state)
{
    boost::asio::io_context ioc;
    burst_sender sender{ioc};
    auto ls = std::make_shared<aux::listen_socket_t>();
    aux::udp_socket ours(ioc, aux::listen_socket_handle(ls));
    error_code ec;
    ours.bind(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), ec);
    udp::socket reference(ioc, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // The bind to port 0 lets the system choose, so the port can be read only after it.
    udp::endpoint const ours_ep(boost::asio::ip::make_address("127.0.0.1"), std::uint16_t(ours.local_port()));

    null_consumers consumers;
    std::int64_t allocations = 0;
    std::int64_t bursts = 0;
    compare_alternately(
        state, double(datagrams_per_burst), {"datagrams/s", "reference datagrams/s"},
        [&] {
            // Sent before the clock starts, so only the draining is timed; the reference side does
            // the same.
            sender.send_to(ours_ep);
            return time_of([&] {
                // Made right before the drain and read right after it, so allocations made while
                // sending are not counted.
                quillon::test::allocation_counter const counter;
                aux::drain_udp_socket(ours, ls, consumers);
                allocations += counter.count();
                ++bursts;
            });
        },
        [&] {
            // Reads from the native descriptor, so Asio has no part in the reference's receive
            // path.
            sender.send_to(reference.local_endpoint());
            return time_of([&] { benchmark::DoNotOptimize(drain_with_recvmmsg(reference.native_handle())); });
        });
    // Divided by the bursts counted in the lambda, which holds however often compare_alternately
    // runs it: 3 allocations over 12 bursts show as 0.25.
    state.counters["allocations"] = double(allocations) / double(bursts);
}

BENCHMARK(udp_dispatch)->Unit(benchmark::kMicrosecond);

} // namespace
