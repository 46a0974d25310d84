// Trackers: a UDP announce round trip through the tracker manager against a bare UDP exchange of
// the same sizes over loopback (goal 0.5), and a 50,000-peer compact HTTP reply (status line,
// header and bencoded body) parsed against a memcpy of it (goal 0.1). "ratio" is our rate over the
// reference's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/http_parser.hpp"
#include "quillon/aux/listen_socket.hpp"
#include "quillon/aux/parse_tracker_response.hpp"
#include "quillon/aux/request_callback.hpp"
#include "quillon/aux/resolver_interface.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/tracker_manager.hpp"

#include "ratio_timer.hpp"

namespace {

using namespace quillon;
using namespace quillon::aux;
using namespace quillon::bench;
using udp = boost::asio::ip::udp;

constexpr int announces_per_run = 1000;
// Length of the datagram that the bare exchange sends in place of an announce. It must not be 16,
// the length by which answer_one recognises a connect.
constexpr std::size_t announce_size = 109;
// The reply: 20 bytes and one IPv4 peer.
constexpr std::size_t reply_size = 26;

// Turns an address literal into an address without any lookup; a real host name would make
// make_address throw. The handler is posted, so it runs in a later poll of the context and not
// inside async_resolve.
struct literal_resolver final : resolver_interface
{
    explicit literal_resolver(boost::asio::io_context& ioc) : ioc(ioc) {}
    void async_resolve(std::string const& host, resolver_flags, callback_t handler) override
    {
        boost::asio::post(ioc,
                          [host, handler = std::move(handler)] { handler({}, {boost::asio::ip::make_address(host)}); });
    }
    void abort() override {}
    void set_cache_timeout(int) override {}
    boost::asio::io_context& ioc;
};

struct quiet_logger final : session_logger
{
    bool should_log() const override { return false; }
    void session_log(char const*, ...) const noexcept override {}
};

// The bench reads `errors` after its runs. Plain ints do, since the context is polled on the
// benchmark's own thread.
struct counting_requester final : request_callback
{
    void tracker_warning(tracker_request const&, std::string const&) override {}
    void tracker_response(tracker_request const&, address const&, std::vector<address> const&,
                          struct tracker_response const&) override
    {
        ++responses;
    }
    void tracker_request_error(tracker_request const&, error_code const&, operation_t, std::string const&, int) override
    {
        ++errors;
    }
    bool should_log() const override { return false; }
    void debug_log(char const*, ...) const noexcept override {}

    int responses = 0;
    int errors = 0;
};

// A tracker on loopback that answers every datagram at once: a connect with a connection id, an
// announce with one peer.
void answer_one(udp::socket& tracker)
{
    // The receive blocks, so a datagram must be on its way before the call.
    char in[1500];
    udp::endpoint from;
    std::size_t const n = tracker.receive_from(boost::asio::buffer(in), from);
    char out[reply_size] = {};
    // In both kinds of request the transaction id is at bytes 12 to 15, and both replies carry it
    // at bytes 4 to 7; the client matches replies to requests by it.
    std::memcpy(out + 4, in + 12, 4);
    // A connect request is 16 bytes long and its reply too: the zeroed action means connect, and
    // the connection id handed out is zero.
    if (n == 16)
    {
        tracker.send_to(boost::asio::buffer(out, 16), from);
        return;
    }
    out[3] = 1;
    out[10] = 0x07;
    out[20] = 10;
    out[25] = 80;
    tracker.send_to(boost::asio::buffer(out, reply_size), from);
}

void udp_announce_round_trip(benchmark::State& state)
{
    boost::asio::io_context ioc;
    udp::socket tracker(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    udp::socket client(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::string const url = "udp://127.0.0.1:" + std::to_string(tracker.local_endpoint().port()) + "/announce";

    session_settings settings;
    // The connection id from the untimed first announce has to last through the timed ones; each
    // renewal would add a second round trip.
    settings.set_int(settings_pack::udp_tracker_token_expiry, 3600);
    counters stats;
    literal_resolver resolver(ioc);
    quiet_logger logger;
    // Sends to an endpoint leave through `client` at once, while sends by host name are refused.
    // The lambda refers to `client`, which therefore has to outlive the manager.
    tracker_manager man([&](listen_socket_handle const&, udp::endpoint const& to, std::span<char const> p,
                            error_code& ec,
                            udp_send_flags_t) { client.send_to(boost::asio::buffer(p.data(), p.size()), to, 0, ec); },
                        [](listen_socket_handle const&, char const*, int, std::span<char const>, error_code& ec,
                           udp_send_flags_t) { ec = boost::asio::error::operation_not_supported; },
                        stats, resolver, settings, logger);
    auto requester = std::make_shared<counting_requester>();
    auto listen = std::make_shared<listen_socket_t>();
    listen->local_endpoint = {boost::asio::ip::make_address("127.0.0.1"), 6881};

    char reply[1500];
    // One announce from start to end on a single thread: queue it, poll so that the resolver's
    // handler runs and the request goes out, then play tracker and client in turn until the
    // manager has nothing pending.
    auto announce = [&] {
        tracker_request req;
        req.url = url;
        req.event = event_t::none;
        req.outgoing_socket = listen_socket_handle(listen);
        req.num_want = 50;
        man.queue_request(ioc, std::move(req), settings, requester);
        // A poll that runs out of work leaves the context stopped, and without a restart the next
        // poll would return without running a handler.
        ioc.restart();
        ioc.poll();
        // A cached connection id makes this one datagram each way, but the first run connects.
        while (!man.empty())
        {
            answer_one(tracker);
            udp::endpoint from;
            std::size_t const n = client.receive_from(boost::asio::buffer(reply), from);
            man.incoming_packet(from, {reply, n});
            ioc.restart();
            ioc.poll();
        }
    };
    // Untimed, so that the connect exchange stays out of the measured runs.
    announce();

    char request_bytes[announce_size] = {};
    // Uses the same two sockets and the same answer_one as the announces, so the two sides differ
    // in the manager's work.
    auto bare = [&] {
        client.send_to(boost::asio::buffer(request_bytes, announce_size), tracker.local_endpoint());
        answer_one(tracker);
        udp::endpoint from;
        client.receive_from(boost::asio::buffer(reply), from);
    };

    compare_alternately(
        state, announces_per_run, {"announces/s", "bare exchanges/s"},
        [&] {
            return time_of([&] {
                for (int i = 0; i < announces_per_run; ++i) announce();
            });
        },
        [&] {
            return time_of([&] {
                for (int i = 0; i < announces_per_run; ++i) bare();
            });
        });
    // A failed announce also ends the loop above, so its time would otherwise pass for that of a
    // completed one.
    if (requester->errors != 0) state.SkipWithError("an announce failed");
}
BENCHMARK(udp_announce_round_trip)->Unit(benchmark::kMillisecond)->UseRealTime();

void compact_reply_parse(benchmark::State& state)
{
    constexpr int peers = 50000;
    // Each compact peer takes 6 bytes, so the string's length prefix is 300000; with the 31 bytes
    // up to the colon and the closing "e", the body has 300,032 bytes.
    std::string body = "d8:intervali1800e5:peers" + std::to_string(peers * 6) + ":";
    for (int i = 0; i < peers; ++i)
    {
        char entry[6] = {10, char(i >> 16), char(i >> 8), char(i), char(0x1a), char(0xe1)};
        body.append(entry, 6);
    }
    body += "e";
    std::string const reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                              + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<char> copy(reply.size());
    sha1_hash const info_hash;

    compare_alternately(
        state, double(reply.size()), {"parse MB/s", "memcpy MB/s", 1e6},
        [&] {
            return time_of([&] {
                // A new parser for each run, since it keeps the state of the reply it has read.
                http_parser parser;
                bool error = false;
                parser.incoming(reply, error);
                error_code ec;
                auto const r = parse_tracker_response(parser.get_body(), ec, {}, info_hash);
                benchmark::DoNotOptimize(r.peers4.data());
                // Stops the program if the reply was not read to its end or peers are missing,
                // since the rate would then count bytes that were not parsed.
                if (error || !parser.finished() || r.peers4.size() != peers) std::abort();
            });
        },
        [&] {
            return time_of([&] {
                std::memcpy(copy.data(), reply.data(), reply.size());
                benchmark::DoNotOptimize(copy.data());
                // Makes the compiler assume that the copied bytes are read, so it can't drop the
                // memcpy.
                benchmark::ClobberMemory();
            });
        });
}
BENCHMARK(compact_reply_parse)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
