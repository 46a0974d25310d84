// 16 KiB messages sent over loopback TCP and received by a peer connection of the test protocol on
// a session's network thread, against the same bytes read by a bare Asio socket on a thread of its
// own; "ratio" is our rate over the reference's (goal 0.9). "allocs/msg" counts the network
// thread's allocations per message once the connection is warm (goal 0).
#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "quillon/aux/session_impl.hpp"
#include "support/allocation_counter.hpp"
#include "support/peer_test_protocol.hpp"
#include "support/session_loop.hpp"

#include "ratio_timer.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;
using boost::asio::ip::tcp;

constexpr int message_size = 16 * 1024;
constexpr int messages_per_run = 8192;
constexpr int warm_messages = 1024;

// The framed stream of one run.
std::string const& stream()
{
    static std::string const s = [] {
        std::string one = {0, 0, char(message_size >> 8), 0};
        one.append(std::size_t(message_size), 'p');
        std::string all;
        all.reserve(one.size() * messages_per_run);
        for (int i = 0; i < messages_per_run; ++i) all += one;
        return all;
    }();
    return s;
}

tcp::endpoint loopback() { return {boost::asio::ip::make_address("127.0.0.1"), 0}; }

void send_all(tcp::socket& s) { boost::asio::write(s, boost::asio::buffer(stream())); }

// Tells when the last message arrived, and counts allocations after the first ones.
class counting_connection final : public test::test_protocol_connection
{
public:
    using test_protocol_connection::test_protocol_connection;

    void on_receive(error_code const& error, std::size_t bytes) override
    {
        test_protocol_connection::on_receive(error, bytes);
        if (message_count == warm_messages && !allocations) allocations = std::make_unique<test::allocation_counter>();
        if (message_count == messages_per_run && !finished)
        {
            finished = true;
            allocations_when_warm = allocations ? allocations->count() : -1;
            done.set_value();
        }
    }

    std::promise<void> done;
    std::unique_ptr<test::allocation_counter> allocations;
    std::int64_t allocations_when_warm = -1;
    bool finished = false;
};

struct session_under_test
{
    session_under_test()
    {
        settings_pack p;
        p.set_int(settings_pack::alert_mask, 0);
        loop.on_network_thread([&] { loop.impl->apply_settings_pack(p); });
    }
    test::network_loop loop;
};

session_under_test& shared_session()
{
    static session_under_test s;
    return s;
}

std::int64_t last_allocations = 0;

bench_clock::duration through_connection()
{
    test::network_loop& loop = shared_session().loop;
    boost::asio::io_context sender_ioc;
    tcp::acceptor acceptor(loop.ios, loopback());
    tcp::socket sender(sender_ioc);
    sender.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();

    std::shared_ptr<counting_connection> c;
    loop.on_network_thread([&] {
        aux::session_impl& ses = *loop.impl;
        tcp::endpoint const remote = accepted.remote_endpoint();
        aux::peer_connection_args args{&ses,
                                       &ses.settings(),
                                       &ses.stats_counters(),
                                       &ses.disk_thread(),
                                       &loop.ios,
                                       {},
                                       aux::polymorphic_socket(std::move(accepted)),
                                       remote,
                                       nullptr,
                                       sha1_hash()};
        c = std::make_shared<counting_connection>(std::move(args));
        c->keep_messages = false;
        ses.insert_peer(c);
        c->start();
    });
    std::future<void> done = c->done.get_future();
    auto const elapsed = time_of([&] {
        loop.on_network_thread([&] { c->start_receive(); });
        send_all(sender);
        done.wait();
    });
    loop.on_network_thread([&] {
        last_allocations = c->allocations_when_warm;
        c->disconnect({}, operation_t::bittorrent);
    });
    return elapsed;
}

bench_clock::duration through_bare_socket()
{
    boost::asio::io_context ioc;
    tcp::acceptor acceptor(ioc, loopback());
    tcp::socket sender(ioc);
    sender.connect(acceptor.local_endpoint());
    tcp::socket reader = acceptor.accept();

    std::vector<char> in(message_size + 4);
    std::size_t received = 0;
    std::size_t const total = stream().size();
    std::function<void()> read_more = [&] {
        reader.async_read_some(boost::asio::buffer(in), [&](error_code const& ec, std::size_t r) {
            received += r;
            if (!ec && received < total) read_more();
        });
    };
    return time_of([&] {
        read_more();
        std::thread run([&] { ioc.run(); });
        send_all(sender);
        run.join();
    });
}

void peer_io(benchmark::State& state)
{
    // The process's first transfer over loopback runs four times slower whichever side makes it,
    // and ours always came first: one untimed run of each, with the stream built, before timing.
    double const bytes = double(stream().size());
    through_bare_socket();
    through_connection();
    compare_alternately(state, bytes, {"connection MB/s", "bare MB/s", 1e6}, through_connection, through_bare_socket);
    state.counters["allocs/msg"] = double(last_allocations) / double(messages_per_run - warm_messages);
}
BENCHMARK(peer_io)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
