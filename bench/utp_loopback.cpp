// 256 MiB through one uTP stream on 127.0.0.1, each side on its own I/O context and thread, with
// the engine's UDP socket, its buffer sizing and the session's read loop. "ratio" is uTP's rate
// over a bare UDP stream's of the same payload size (one datagram per system call, the receiver
// draining as fast as it can, nothing resent): idle, and through the tests' seeded shim at 1 %
// loss. "tcp_ratio" is uTP's rate over one TCP stream's.
#include "quillon/aux/counters.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/udp_dispatch.hpp"
#include "quillon/aux/udp_socket.hpp"
#include "quillon/aux/utp_socket_impl.hpp"
#include "quillon/aux/utp_socket_interface.hpp"
#include "quillon/aux/utp_socket_manager.hpp"
#include "quillon/aux/utp_stream.hpp"
#include "quillon/settings_pack.hpp"

#include "net/utp_loopback.hpp"
#include "ratio_timer.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillon;
using namespace quillon::aux;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

constexpr std::size_t total_bytes = std::size_t(256) << 20;
constexpr std::size_t chunk = std::size_t(1) << 20;
// What one uTP datagram carries once the MTU probes reach loopback's ceiling of 1472 bytes.
constexpr std::size_t datagram_payload = 1472 - utp_header_size;

std::vector<char> const& payload()
{
    static std::vector<char> const data(chunk, 'q');
    return data;
}

udp::endpoint loopback_v4(std::uint16_t port = 0) { return {asio::ip::make_address("127.0.0.1"), port}; }

// One end of a uTP connection as the session runs it: the engine's UDP socket with the buffers
// the session gives it, drained by the session's read loop, ticked every 100 ms.
class utp_node final : public utp_socket_interface, public std::enable_shared_from_this<utp_node>
{
public:
    utp_node(asio::io_context& ioc, session_settings const& settings, counters& stats, test::loss_shim shim,
             std::function<void(std::unique_ptr<utp_stream>)> on_accept)
        : m_ioc(ioc),
          m_socket(ioc, {}),
          m_timer(ioc),
          m_shim(shim, [this](udp::endpoint const& ep, std::span<char const> buf,
                              error_code& ec) { m_socket.send(ep, buf, ec, udp_send_flags::peer_connection); }),
          m_on_accept(std::move(on_accept)),
          manager([this](std::weak_ptr<utp_socket_interface>, udp::endpoint const& ep, std::span<char const> buf,
                         error_code& ec, udp_send_flags_t) { send(ep, buf, ec); },
                  utp_stream_factory([this](utp_stream s) { m_on_accept(std::make_unique<utp_stream>(std::move(s))); }),
                  ioc, settings, stats),
          m_consumers(*this)
    {
        error_code ec;
        m_socket.bind(loopback_v4(), ec);
        if (!ec) m_socket.raise_buffers_for_utp(true, true, ec);
        if (ec) throw system_error(ec);
        m_shim.active = shim.drop > 0 || shim.reorder > 0 || shim.duplicate > 0;
        // Batches reach the system as the session sends them; through the shim they go one by one.
        if (!m_shim.active)
            manager.set_batch_send([this](std::weak_ptr<utp_socket_interface> const&, udp::endpoint const& ep,
                                          std::span<std::span<char const> const> datagrams, error_code& ec,
                                          udp_send_flags_t flags) {
                int const sent = m_socket.send_batch(ep, datagrams, ec, flags);
                wait_writable(ec);
                return sent;
            });
    }

    void start()
    {
        wait_read();
        tick();
    }

    void stop()
    {
        m_timer.cancel();
        m_socket.close();
    }

    udp::endpoint get_local_endpoint(error_code& ec) const override { return m_socket.local_endpoint(ec); }

    std::unique_ptr<utp_stream> make_stream()
    {
        auto s = std::make_unique<utp_stream>(m_ioc);
        s->assign_socket(manager.new_socket(s.get()));
        s->get_impl()->set_udp_socket(weak_from_this());
        return s;
    }

private:
    struct consumers final : udp_packet_consumers
    {
        explicit consumers(utp_node& n) : node(n) {}
        bool utp_packet(std::weak_ptr<listen_socket_t> const&, udp::endpoint const& from,
                        std::span<char const> data) override
        {
            return node.manager.incoming_packet(node.weak_from_this(), from, data);
        }
        bool dht_running() const override { return false; }
        bool dht_packet(listen_socket_handle const&, udp::endpoint const&, std::span<char const>) override
        {
            return false;
        }
        void dht_error(error_code const&, udp::endpoint const&) override {}
        bool tracker_packet(udp::endpoint const&, std::span<char const>) override { return false; }
        bool tracker_packet_hostname(std::string_view, std::span<char const>) override { return false; }
        void read_error(error_code const&) override {}
        void drained() override { node.manager.socket_drained(); }
        utp_node& node;
    };

    void send(udp::endpoint const& ep, std::span<char const> buf, error_code& ec)
    {
        m_shim.send(ep, buf, ec);
        wait_writable(ec);
    }

    void wait_writable(error_code const& ec)
    {
        if (is_would_block(ec) && !m_waiting_write)
        {
            m_waiting_write = true;
            m_socket.async_wait(udp::socket::wait_write, [this](error_code const& e) {
                m_waiting_write = false;
                if (!e) manager.writable();
            });
        }
    }

    void wait_read()
    {
        m_socket.async_wait(udp::socket::wait_read, [this](error_code const& ec) {
            if (ec) return;
            if (drain_udp_socket(m_socket, {}, m_consumers)) wait_read();
        });
    }

    void tick()
    {
        m_timer.expires_after(std::chrono::milliseconds(100));
        m_timer.async_wait([this](error_code const& ec) {
            if (ec) return;
            m_shim.flush_held();
            manager.tick(clock_type::now());
            tick();
        });
    }

    asio::io_context& m_ioc;
    udp_socket m_socket;
    asio::steady_timer m_timer;
    test::datagram_shim m_shim;
    std::function<void(std::unique_ptr<utp_stream>)> m_on_accept;
    bool m_waiting_write = false;

public:
    utp_socket_manager manager;

private:
    consumers m_consumers;
};

// Writes total_bytes from the sender, reads them at the receiver; both generic over the stream.
template <typename Stream>
struct sink
{
    Stream& stream;
    std::size_t received = 0;
    std::atomic<bool>& done;
    std::vector<char> buf = std::vector<char>(64 * 1024);

    void read()
    {
        stream.async_read_some(asio::buffer(buf), [this](error_code const& ec, std::size_t n) {
            received += n;
            if (ec || received >= total_bytes)
            {
                done = true;
                return;
            }
            read();
        });
    }
};

template <typename Stream>
struct source
{
    Stream& stream;
    // A failed write ends the run, which then reports the transfer incomplete, instead of waiting.
    std::atomic<bool>& done;
    std::size_t sent = 0;
    error_code error;

    void write()
    {
        std::size_t const n = std::min(chunk, total_bytes - sent);
        stream.async_write_some(asio::buffer(payload().data(), n), [this](error_code const& ec, std::size_t k) {
            sent += k;
            if (ec)
            {
                error = ec;
                done = true;
                return;
            }
            if (sent < total_bytes) write();
        });
    }
};

void run_until(std::atomic<bool> const& done, asio::io_context& a, asio::io_context& b)
{
    auto wa = asio::make_work_guard(a);
    auto wb = asio::make_work_guard(b);
    std::thread ta([&] { a.run(); });
    std::thread tb([&] { b.run(); });
    // A short sleep rather than a yield: on a busy machine a spinning waiter takes a core from the
    // two threads being timed.
    while (!done) std::this_thread::sleep_for(std::chrono::microseconds(500));
    a.stop();
    b.stop();
    ta.join();
    tb.join();
}

struct utp_totals
{
    std::int64_t losses = 0;
    std::int64_t timeouts = 0;
};

bench::bench_clock::duration utp_run(test::loss_shim shim, utp_totals& totals)
{
    asio::io_context io_send, io_recv;
    session_settings settings;
    // A packet lost three times ends the connection by default; the lossy run measures speed.
    if (shim.drop > 0) settings.set_int(settings_pack::utp_num_resends, 10);
    counters stats;
    std::atomic<bool> done{false};
    std::unique_ptr<utp_stream> accepted;
    std::unique_ptr<sink<utp_stream>> reader;

    auto sender = std::make_shared<utp_node>(io_send, settings, stats, shim, nullptr);
    shim.seed += 1000;
    auto receiver = std::make_shared<utp_node>(io_recv, settings, stats, shim, [&](std::unique_ptr<utp_stream> s) {
        accepted = std::move(s);
        reader = std::make_unique<sink<utp_stream>>(sink<utp_stream>{*accepted, 0, done});
        reader->read();
    });
    sender->start();
    receiver->start();
    auto stream = sender->make_stream();
    source<utp_stream> writer{*stream, done};
    error_code ec;
    auto const to = receiver->get_local_endpoint(ec);

    auto const elapsed = bench::time_of([&] {
        asio::post(io_send, [&] {
            stream->async_connect({to.address(), to.port()}, [&](error_code const& e) {
                if (e)
                    done = true;
                else
                    writer.write();
            });
        });
        run_until(done, io_send, io_recv);
    });
    if (!reader || reader->received < total_bytes)
        throw std::runtime_error("uTP transfer did not complete: " + std::to_string(writer.sent) + " bytes written, "
                                 + (writer.error ? writer.error.message() : std::string("no write error")));
    totals.losses += stats[counters::utp_packet_loss];
    totals.timeouts += stats[counters::utp_timeout];

    stream.reset();
    accepted.reset();
    sender->stop();
    receiver->stop();
    return elapsed;
}

// The bare stream: datagrams of uTP's payload size, one send per datagram, with the system's
// default buffers; the receiver reads until the sender's end marker (a one-byte datagram, repeated
// until seen). The time returned is scaled to total_bytes from what arrived.
bench::bench_clock::duration bare_udp_run()
{
    asio::io_context ioc;
    udp::socket receiver(ioc, loopback_v4());
    udp::socket sender(ioc, loopback_v4());
    udp::endpoint const to = receiver.local_endpoint();
    // Bounded: a read waits at most this long for the next datagram.
    timeval const wait{0, 200000};
    ::setsockopt(receiver.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    std::atomic<bool> done{false};
    std::size_t received = 0;

    auto const start = bench::bench_clock::now();
    bench::bench_clock::time_point end;
    std::thread reading([&] {
        std::vector<char> buf(65536);
        for (int silent = 0; silent < 25;)
        {
            ssize_t const n = ::recv(receiver.native_handle(), buf.data(), buf.size(), 0);
            if (n < 0)
            {
                ++silent;
                continue;
            }
            if (n == 1) break;
            received += std::size_t(n);
        }
        end = bench::bench_clock::now();
        done = true;
    });
    std::vector<char> const datagram(datagram_payload, 'q');
    for (std::size_t sent = 0; sent < total_bytes; sent += datagram_payload)
    {
        error_code ec;
        sender.send_to(asio::buffer(datagram.data(), std::min(datagram_payload, total_bytes - sent)), to, 0, ec);
    }
    char const marker = 'e';
    for (int i = 0; i < 5000 && !done; ++i)
    {
        error_code ec;
        sender.send_to(asio::buffer(&marker, 1), to, 0, ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reading.join();
    if (received == 0) throw std::runtime_error("no datagram arrived");
    return std::chrono::duration_cast<bench::bench_clock::duration>((end - start)
                                                                    * (double(total_bytes) / double(received)));
}

bench::bench_clock::duration tcp_run()
{
    asio::io_context io_send, io_recv;
    tcp::acceptor acceptor(io_recv, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io_send), server(io_recv);
    // The kernel completes the handshake on its own; the accept then returns at once.
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    std::atomic<bool> done{false};
    sink<tcp::socket> reader{server, 0, done};
    source<tcp::socket> writer{client, done};

    auto const elapsed = bench::time_of([&] {
        asio::post(io_send, [&] { writer.write(); });
        asio::post(io_recv, [&] { reader.read(); });
        run_until(done, io_send, io_recv);
    });
    if (reader.received < total_bytes) throw std::runtime_error("TCP transfer did not complete");
    return elapsed;
}

// uTP against the bare UDP stream, and the TCP stream timed in the same iterations.
void utp_against_udp(benchmark::State& state, test::loss_shim shim)
{
    utp_totals totals;
    bench::bench_clock::duration tcp{};
    bench::bench_clock::duration utp{};
    bench::compare_alternately(
        state, double(total_bytes), {"utp_MB/s", "udp_MB/s", 1e6},
        [&] {
            auto const t = utp_run(shim, totals);
            utp += t;
            tcp += tcp_run();
            return t;
        },
        bare_udp_run);
    double const utp_s = std::chrono::duration<double>(utp).count();
    double const tcp_s = std::chrono::duration<double>(tcp).count();
    state.counters["tcp_MB/s"] = double(total_bytes) * double(state.iterations()) / tcp_s / 1e6;
    state.counters["tcp_ratio"] = tcp_s / utp_s;
    state.counters["utp_losses"] = double(totals.losses) / double(state.iterations());
    state.counters["utp_timeouts"] = double(totals.timeouts) / double(state.iterations());
}

void utp_vs_udp(benchmark::State& state) { utp_against_udp(state, {}); }
void utp_vs_udp_lossy(benchmark::State& state) { utp_against_udp(state, {0.01, 0.01, 0.01, 1}); }

} // namespace

BENCHMARK(utp_vs_udp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(utp_vs_udp_lossy)->Unit(benchmark::kMillisecond)->Iterations(3);
