// 256 MiB through one "webtorrent" data channel between two peer connections on loopback (ICE,
// DTLS, SCTP through usrsctp, the layer's thread), against a bare DTLS record loop over a loopback
// UDP pair with the same DTLS set-up, cipher and record size as the channel's SCTP packets, each
// record sent and received in turn on one thread so that none is lost. "ratio" is the channel's
// rate over the record loop's (goal 0.3).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quillon/aux/dtls_certificate.hpp"
#include "quillon/aux/dtls_transport.hpp"
#include "quillon/aux/rtc.hpp"

#include "ratio_timer.hpp"
#include "rtc/rtc_test_support.hpp"

namespace {

using namespace quillon;
using boost::asio::ip::udp;

constexpr std::size_t channel_total_bytes = std::size_t(256) << 20;
constexpr std::size_t channel_message_size = 64 * 1024;
// The channel's SCTP packets are at most this large, each in one DTLS record.
constexpr std::size_t dtls_record_size = 1200;

bench::bench_clock::duration channel_run()
{
    std::size_t received = 0;
    bool drained = true;
    rtc::test::negotiated_pair pair;
    if (!pair.negotiate() || !pair.wait_open()) throw std::runtime_error("the data channel did not open");
    pair.answered->onAvailable([&] {
        pair.board.update([&] {
            while (auto const m = pair.answered->receive()) received += std::get<rtc::binary>(*m).size();
        });
    });
    pair.offered->onBufferedAmountLow([&] { pair.board.update([&] { drained = true; }); });
    rtc::binary const message(channel_message_size, std::byte('q'));
    std::size_t sent = 0;
    auto const elapsed = bench::time_of([&] {
        while (sent < channel_total_bytes)
        {
            // Sends until the channel keeps a message in its buffer, then waits for the buffer to drain.
            pair.board.update([&] { drained = false; });
            while (sent < channel_total_bytes)
            {
                sent += message.size();
                if (!pair.offered->send(message)) break;
            }
            if (!pair.board.wait_for([&] { return drained || pair.offered->bufferedAmount() == 0; }))
                throw std::runtime_error("the channel stopped draining");
        }
        if (!pair.board.wait_for([&] { return received == channel_total_bytes; }, std::chrono::seconds(120)))
            throw std::runtime_error("the channel lost data");
    });
    return elapsed;
}

// Two DTLS sessions over two connected UDP sockets on 127.0.0.1, driven on this thread.
struct dtls_record_pair
{
    dtls_record_pair()
        : client_socket(ioc, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          server_socket(ioc, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
    {
        client_socket.connect(server_socket.local_endpoint());
        server_socket.connect(client_socket.local_endpoint());
        client_socket.non_blocking(true);
        server_socket.non_blocking(true);
        client = session(true, client_socket, client_certificate, server_certificate.fingerprint());
        server = session(false, server_socket, server_certificate, client_certificate.fingerprint());
        server->start();
        client->start();
        // Each flight is on the far socket as soon as it was sent; the rounds only bound a handshake
        // that went wrong.
        for (int round = 0; round < 1000 && !(client->is_connected() && server->is_connected()); ++round)
        {
            if (!deliver(server_socket, *server) && !deliver(client_socket, *client))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!client->is_connected() || !server->is_connected()) throw std::runtime_error("no DTLS handshake");
        if (client->cipher() != server->cipher()) throw std::runtime_error("the DTLS ends chose different ciphers");
    }

    std::unique_ptr<rtc::dtls_transport> session(bool is_client, udp::socket& socket, rtc::dtls_certificate const& own,
                                                 rtc::sha256_fingerprint const& peer)
    {
        rtc::dtls_transport::callbacks events;
        events.send_datagram = [&socket](std::span<std::uint8_t const> datagram) {
            boost::system::error_code ec;
            socket.send(boost::asio::buffer(datagram.data(), datagram.size()), 0, ec);
        };
        events.connected = [] {};
        events.received = [this](std::span<std::uint8_t const> record) { received += record.size(); };
        events.failed = [](std::string const& reason) { throw std::runtime_error(reason); };
        return std::make_unique<rtc::dtls_transport>(own, is_client, peer, std::move(events));
    }

    // Every datagram waiting on the socket, into its session; false when none was.
    bool deliver(udp::socket& socket, rtc::dtls_transport& to)
    {
        bool any = false;
        boost::system::error_code ec;
        for (;;)
        {
            std::size_t const n = socket.receive(boost::asio::buffer(buffer), 0, ec);
            if (ec) return any;
            any = true;
            to.receive({buffer.data(), n});
        }
    }

    boost::asio::io_context ioc;
    udp::socket client_socket;
    udp::socket server_socket;
    rtc::dtls_certificate const client_certificate;
    rtc::dtls_certificate const server_certificate;
    std::unique_ptr<rtc::dtls_transport> client;
    std::unique_ptr<rtc::dtls_transport> server;
    std::array<std::uint8_t, 65536> buffer{};
    std::size_t received = 0;
};

bench::bench_clock::duration record_loop_run()
{
    dtls_record_pair pair;
    pair.server_socket.non_blocking(false);
    std::vector<std::uint8_t> const record(dtls_record_size, 'q');
    return bench::time_of([&] {
        for (std::size_t sent = 0; sent < channel_total_bytes; sent += record.size())
        {
            if (!pair.client->send(record)) throw std::runtime_error("the record was not sent");
            std::size_t const n = pair.server_socket.receive(boost::asio::buffer(pair.buffer));
            pair.server->receive({pair.buffer.data(), n});
        }
        if (pair.received < channel_total_bytes) throw std::runtime_error("the record loop lost data");
    });
}

void rtc_channel_vs_dtls_records(benchmark::State& state)
{
    bench::compare_alternately(state, double(channel_total_bytes), {"channel_MBps", "dtls_records_MBps", 1e6},
                               channel_run, record_loop_run);
}

} // namespace

BENCHMARK(rtc_channel_vs_dtls_records)->Unit(benchmark::kMillisecond)->Iterations(2);
