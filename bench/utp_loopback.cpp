// 256 MiB through one uTP stream and through one TCP stream on 127.0.0.1, each side on its own
// I/O context and thread; "ratio" is uTP's rate over TCP's. uTP makes one system call per
// datagram, so it is far from TCP; the losses and timeouts per run show what the receiver dropped.
#include "quillon/aux/counters.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/utp_socket_impl.hpp"
#include "quillon/aux/utp_socket_interface.hpp"
#include "quillon/aux/utp_socket_manager.hpp"
#include "quillon/aux/utp_stream.hpp"

#include "ratio_timer.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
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
constexpr int socket_buffer_size = 4 << 20;

std::vector<char> const& payload()
{
    static std::vector<char> const data(chunk, 'q');
    return data;
}

// One end of a uTP connection: a UDP socket on loopback with its manager, read in batches and
// ticked every 100 ms, as the session does.
class utp_node final : public utp_socket_interface, public std::enable_shared_from_this<utp_node>
{
public:
    utp_node(asio::io_context& ioc, session_settings const& settings, counters& stats,
             std::function<void(std::unique_ptr<utp_stream>)> on_accept)
        : m_ioc(ioc),
          m_socket(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          m_timer(ioc),
          m_on_accept(std::move(on_accept)),
          manager([this](std::weak_ptr<utp_socket_interface>, udp::endpoint const& ep, std::span<char const> buf,
                         error_code& ec, udp_send_flags_t) { send(ep, buf, ec); },
                  utp_stream_factory([this](utp_stream s) { m_on_accept(std::make_unique<utp_stream>(std::move(s))); }),
                  ioc, settings, stats)
    {
        m_socket.non_blocking(true);
        // As `recv_socket_buffer_size` and `send_socket_buffer_size` set them: with the system's
        // default of about 200 KiB a loaded machine overflows the receiver in bursts, and every
        // retransmission lost again costs a retransmission timeout.
        m_socket.set_option(asio::socket_base::receive_buffer_size(socket_buffer_size));
        m_socket.set_option(asio::socket_base::send_buffer_size(socket_buffer_size));
    }

    void start()
    {
        wait_read();
        tick();
    }

    void stop()
    {
        error_code ec;
        m_timer.cancel();
        m_socket.close(ec);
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
    void send(udp::endpoint const& ep, std::span<char const> buf, error_code& ec)
    {
        m_socket.send_to(asio::buffer(buf.data(), buf.size()), ep, 0, ec);
        if (ec == asio::error::would_block && !m_waiting_write)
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
            for (int i = 0; i < 50; ++i)
            {
                udp::endpoint from;
                error_code rec;
                std::size_t const n = m_socket.receive_from(asio::buffer(m_buffer), from, 0, rec);
                if (rec) break;
                manager.incoming_packet(weak_from_this(), from, std::span<char const>(m_buffer.data(), n));
            }
            manager.socket_drained();
            wait_read();
        });
    }

    void tick()
    {
        m_timer.expires_after(std::chrono::milliseconds(100));
        m_timer.async_wait([this](error_code const& ec) {
            if (ec) return;
            manager.tick(clock_type::now());
            tick();
        });
    }

    asio::io_context& m_ioc;
    udp::socket m_socket;
    asio::steady_timer m_timer;
    std::function<void(std::unique_ptr<utp_stream>)> m_on_accept;
    std::array<char, 65536> m_buffer;
    bool m_waiting_write = false;

public:
    utp_socket_manager manager;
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
    std::size_t sent = 0;

    void write()
    {
        std::size_t const n = std::min(chunk, total_bytes - sent);
        stream.async_write_some(asio::buffer(payload().data(), n), [this](error_code const& ec, std::size_t k) {
            sent += k;
            if (!ec && sent < total_bytes) write();
        });
    }
};

void run_until(std::atomic<bool> const& done, asio::io_context& a, asio::io_context& b)
{
    auto wa = asio::make_work_guard(a);
    auto wb = asio::make_work_guard(b);
    std::thread ta([&] { a.run(); });
    std::thread tb([&] { b.run(); });
    while (!done) std::this_thread::yield();
    a.stop();
    b.stop();
    ta.join();
    tb.join();
}

bench::bench_clock::duration utp_run(std::int64_t& losses, std::int64_t& timeouts)
{
    asio::io_context io_send, io_recv;
    session_settings settings;
    counters stats;
    std::atomic<bool> done{false};
    std::unique_ptr<utp_stream> accepted;
    std::unique_ptr<sink<utp_stream>> reader;

    auto sender = std::make_shared<utp_node>(io_send, settings, stats, nullptr);
    auto receiver = std::make_shared<utp_node>(io_recv, settings, stats, [&](std::unique_ptr<utp_stream> s) {
        accepted = std::move(s);
        reader = std::make_unique<sink<utp_stream>>(sink<utp_stream>{*accepted, 0, done});
        reader->read();
    });
    sender->start();
    receiver->start();
    auto stream = sender->make_stream();
    source<utp_stream> writer{*stream};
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
    if (!reader || reader->received < total_bytes) throw std::runtime_error("uTP transfer did not complete");
    losses += stats[counters::utp_packet_loss];
    timeouts += stats[counters::utp_timeout];

    stream.reset();
    accepted.reset();
    sender->stop();
    receiver->stop();
    return elapsed;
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
    source<tcp::socket> writer{client};

    auto const elapsed = bench::time_of([&] {
        asio::post(io_send, [&] { writer.write(); });
        asio::post(io_recv, [&] { reader.read(); });
        run_until(done, io_send, io_recv);
    });
    if (reader.received < total_bytes) throw std::runtime_error("TCP transfer did not complete");
    return elapsed;
}

void utp_vs_tcp(benchmark::State& state)
{
    std::int64_t losses = 0;
    std::int64_t timeouts = 0;
    bench::compare_alternately(
        state, double(total_bytes), {"utp_MB/s", "tcp_MB/s", 1e6}, [&] { return utp_run(losses, timeouts); }, tcp_run);
    state.counters["utp_losses"] = double(losses) / double(state.iterations());
    state.counters["utp_timeouts"] = double(timeouts) / double(state.iterations());
}

} // namespace

BENCHMARK(utp_vs_tcp)->Unit(benchmark::kMillisecond)->Iterations(2);
