/*
 * Runs the stream against WebSocket servers on loopback addresses, over TCP and over TLS, and
 * compares what the client's handlers report with what the server recorded. The client side moves
 * only while a test runs its io_context, mostly through run_until with a condition; the server
 * scripts block, so they work apart from that loop. Names are answered from a table that has to be
 * filled before a connect. A test starts its servers, connects a stream by URL, reads, writes or
 * closes, and then waits for the server's record to show the effect.
 */
#include "quillon/aux/websocket_stream.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include <net/if.h>
#include <sys/ioctl.h>

#include "support/network_namespace.hpp"
#include "support/threaded_acceptor.hpp"
#include "tracker/tracker_fixture.hpp"
#include "tracker/websocket_server.hpp"

using namespace std::chrono_literals;
using tracker_test::run_until;
using tracker_test::scripted_resolver;
using websocket_test::connection_record;
using websocket_test::server_connection;
using websocket_test::tls_contexts;
using websocket_test::websocket_server;
namespace aux = quillon::aux;
using quillon::error_code;

namespace {

// Long enough for any closing handshake with a server that answers.
constexpr auto close_limit = std::chrono::seconds(5);

// Each test gets a fresh loop, name table and set of TLS contexts, so lookup counts and resolver
// delays do not carry over from one test to the next.
struct stream_fixture : ::testing::Test
{
    // A name missing from this table fails its lookup with host_not_found, which the unknown.test
    // row of the failing connects relies on.
    stream_fixture()
    {
        resolver.hosts["tracker.test"] = {boost::asio::ip::make_address("127.0.0.1")};
        resolver.hosts["other.test"] = {boost::asio::ip::make_address("127.0.0.1")};
    }

    // With a null tls the stream still connects to "ws" URLs but refuses "wss" with
    // no_protocol_option. The stream is held by a shared_ptr because its pending operations may
    // outlast the test's own reference; one test drops that reference on purpose.
    std::shared_ptr<aux::websocket_stream>
    make(boost::asio::ssl::context* tls, quillon::time_duration ping = aux::websocket_stream::keep_alive_interval,
         quillon::time_duration close_wait = close_limit)
    {
        return std::make_shared<aux::websocket_stream>(ioc, resolver, tls, close_wait, ping);
    }

    // Connects and runs the loop until the handler ran once; every result it got.
    std::vector<error_code> connect(aux::websocket_stream& s, std::string const& url)
    {
        // Shared with the handler: if run_until gives up, a late call must still find a live
        // vector after this function has returned.
        auto results = std::make_shared<std::vector<error_code>>();
        s.async_connect(url, [results](error_code const& ec) { results->push_back(ec); });
        // Errors that are known at once, such as a bad scheme, must also be posted. A handler run
        // inside the call would enter its caller again before async_connect returned.
        EXPECT_TRUE(results->empty()) << "the handler ran inside async_connect";
        EXPECT_TRUE(run_until(ioc, [&] { return !results->empty(); }));
        // This is a copy, so a call that comes later is not in it. Tests that look for a second
        // call keep their own vector and run the loop further.
        return *results;
    }

    // Declared before the resolver that is built on it, and so destroyed after it.
    boost::asio::io_context ioc;
    scripted_resolver resolver{ioc};
    tls_contexts tls;
};

// The server reads until the client closes.
void drain(server_connection& c, std::size_t) { c.drain(); }

// A new network namespace starts with its loopback device down.
bool bring_loopback_up()
{
    // The interface ioctls need some socket to act through; this one is never bound and sends
    // nothing.
    int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    // At most IFNAMSIZ - 1 characters are copied into a zeroed struct, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // SIOCSIFFLAGS replaces the whole set of flags, so the current ones are read first and IFF_UP
    // is added to them. The comma expression yields true after the assignment, which lets the
    // chain go on to the second ioctl.
    bool const up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags |= IFF_UP, true)
                    && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

} // namespace

// Host is the name or address as the URL has it, with the port since neither server is on a
// default one. A URL without a path asks for "/", and a query stays in the target: "/a?b=1&c"
// arrives unchanged.
TEST_F(stream_fixture, upgrade_request_carries_host_target_and_user_agent)
{
    websocket_server plain(drain);
    websocket_server secure(drain, &tls.server);
    std::string const p = std::to_string(plain.port());
    std::string const s = std::to_string(secure.port());

    struct row
    {
        std::string url;
        std::string user_agent;
        // A reference, so that the address comparison in the loop can tell which server a row
        // uses. Both servers are declared before the rows and outlive them.
        websocket_server& server;
        std::string host;
        std::string target;
    };
    std::vector<row> const rows = {
        {"ws://tracker.test:" + p + "/announce", "quillon/1.0", plain, "tracker.test:" + p, "/announce"},
        {"ws://127.0.0.1:" + p, "", plain, "127.0.0.1:" + p, "/"},
        {"wss://tracker.test:" + s + "/a?b=1&c", "quillon/1.0", secure, "tracker.test:" + s, "/a?b=1&c"},
        {"wss://tracker.test:" + s, "", secure, "tracker.test:" + s, "/"},
    };
    // A server numbers its connections from zero, and each row makes one. The rows go plain,
    // plain, secure, secure, so they look up records 0, 1, 0 and 1.
    std::size_t plain_index = 0;
    std::size_t secure_index = 0;
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.url);
        auto stream = make(tls.client.get());
        stream->set_user_agent(r.user_agent);
        auto const results = connect(*stream, r.url);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_FALSE(results[0]) << results[0].message();
        EXPECT_TRUE(stream->is_open());
        std::size_t const index = &r.server == &plain ? plain_index++ : secure_index++;
        connection_record const rec = r.server.record(index);
        EXPECT_EQ(rec.host, r.host);
        EXPECT_EQ(rec.target, r.target);
        EXPECT_EQ(rec.user_agent, r.user_agent);
        // An empty user agent must leave the header out altogether. The parsed value alone could
        // not tell a missing header from an empty one, so the raw request is searched.
        EXPECT_EQ(rec.upgrade.find("User-Agent") != std::string::npos, !r.user_agent.empty()) << rec.upgrade;
        EXPECT_NE(rec.upgrade.find("Sec-WebSocket-Version: 13"), std::string::npos);
        stream->close(close_limit);
        // Waits until the server has seen the close, so that the row's connection is over before
        // the next row begins.
        EXPECT_TRUE(run_until(ioc, [&] { return r.server.record(index).client_closed; }));
    }
    // Shows that the stream asks for lookups it can abort. The last row connects by name, so the
    // flags come from a real lookup.
    EXPECT_EQ(resolver.last_flags, aux::resolve_abortable);
}

// The default ports need servers on 80 and 443: inside a network namespace of the test's own, where
// they are free and nothing else is reachable.
TEST(websocket_stream_ports, default_ports_and_host_values)
{
    // The body reports through its returned text, one line for each row that failed and empty when
    // all passed, instead of through gtest assertions. A result without a value means that the
    // namespace could not be set up, and the test is skipped.
    auto const result = quillon::test::run_in_network_namespace([]() -> std::string {
        if (!bring_loopback_up()) return "the loopback device stays down";
        struct row
        {
            std::string name;
            std::string url;
            // A loopback address for each row: ports 80 and 443 are each bound twice, and a new
            // server must not collide with what is left of an earlier row's connection.
            char const* ip;
            std::uint16_t port;
            bool tls;
            std::string host;
            std::string target;
        };
        // The port belongs in Host only where it is not the scheme's default. So 443 is left out
        // for "wss" but kept for "ws", as "c.test:443", and 80 is kept for "wss", as "d.test:80".
        std::vector<row> const rows = {
            {"a.test", "wss://a.test/x", "127.0.0.1", 443, true, "a.test", "/x"},
            {"b.test", "ws://b.test", "127.0.0.2", 80, false, "b.test", "/"},
            {"c.test", "ws://c.test:443/announce", "127.0.0.3", 443, false, "c.test:443", "/announce"},
            {"d.test", "wss://d.test:80", "127.0.0.4", 80, true, "d.test:80", "/"},
        };
        // The certificate has to name the hosts of both TLS rows, or the client would refuse it
        // before the Host header could be compared.
        tls_contexts tls("DNS:a.test,DNS:d.test");
        boost::asio::io_context ioc;
        scripted_resolver resolver(ioc);
        std::string failures;
        for (auto const& r : rows)
        {
            resolver.hosts[r.name] = {boost::asio::ip::make_address(r.ip)};
            websocket_server server(drain, r.tls ? &tls.server : nullptr, r.ip, r.port);
            auto stream = std::make_shared<aux::websocket_stream>(ioc, resolver, tls.client.get(), close_limit);
            std::vector<error_code> results;
            stream->async_connect(r.url, [&](error_code const& ec) { results.push_back(ec); });
            if (!run_until(ioc, [&] { return !results.empty(); }) || results[0])
            {
                failures += r.url + ": " + (results.empty() ? "no answer" : results[0].message()) + "\n";
                continue;
            }
            auto const rec = server.record(0);
            if (rec.host != r.host || rec.target != r.target)
                failures += r.url + ": Host " + rec.host + ", target " + rec.target + "\n";
            stream->close(close_limit);
            run_until(ioc, [&] { return server.record(0).client_closed; });
        }
        return failures;
    });
    if (!result) GTEST_SKIP() << "no user and network namespaces here";
    EXPECT_EQ(*result, "");
}

TEST_F(stream_fixture, connects_that_fail)
{
    websocket_server plain(drain);
    websocket_server secure(drain, &tls.server);
    tls_contexts other_name("DNS:other.test");
    websocket_server misnamed(drain, &other_name.server);
    std::string const p = std::to_string(plain.port());
    std::string const s = std::to_string(secure.port());
    // Holds no CA certificate, so the server's chain cannot be verified. Verification has to be
    // switched on here, since a new context accepts a peer without checking it.
    boost::asio::ssl::context untrusting{boost::asio::ssl::context::tls_client};
    untrusting.set_verify_mode(boost::asio::ssl::verify_peer);

    struct row
    {
        std::string url;
        boost::asio::ssl::context* client;
        // Empty: any TLS error.
        error_code expected;
        // Whether the failure comes after the name lookup. A scheme the stream cannot serve, or
        // "wss" without a TLS context, must be refused before the resolver is asked.
        bool looked_up;
    };
    // The scheme is matched by case, so "WS" is refused just as "udp" is. A URL without "://" does
    // not even split into parts and gets a different error.
    std::vector<row> const rows = {
        {"WS://tracker.test:" + p, tls.client.get(), boost::asio::error::no_protocol_option, false},
        {"udp://tracker.test:" + p, tls.client.get(), boost::asio::error::no_protocol_option, false},
        {"wss://tracker.test:" + s, nullptr, boost::asio::error::no_protocol_option, false},
        {"ws//tracker.test", tls.client.get(), quillon::errors::unsupported_url_protocol, false},
        {"ws://unknown.test:" + p, tls.client.get(), boost::asio::error::host_not_found, true},
        // The server's certificate names another host.
        {"wss://tracker.test:" + std::to_string(misnamed.port()), tls.client.get(), {}, true},
        // The client does not trust the server's CA.
        {"wss://tracker.test:" + s, &untrusting, {}, true},
        // Plain WebSocket to a TLS server: the upgrade answer is no HTTP.
        {"ws://tracker.test:" + s, tls.client.get(), {}, true},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.url);
        // The counter runs on through all rows, so a row's own lookups are the difference from
        // this value.
        int const lookups = resolver.lookups;
        auto stream = make(r.client);
        auto const results = connect(*stream, r.url);
        ASSERT_EQ(results.size(), 1u);
        if (r.expected)
            EXPECT_EQ(results[0], r.expected) << results[0].message();
        else
            EXPECT_TRUE(results[0]);
        EXPECT_FALSE(stream->is_open());
        EXPECT_EQ(resolver.lookups - lookups, r.looked_up ? 1 : 0);
    }

    // Nothing listens: the range connect tells.
    boost::asio::ip::tcp::acceptor closed(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // The kernel picked a free port, which must be read before the acceptor closes. Afterwards
    // nothing listens there, and a connect is refused at once instead of timing out.
    std::string const dead = "ws://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    closed.close();
    auto stream = make(nullptr);
    auto const results = connect(*stream, dead);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], boost::asio::error::connection_refused);
}

// The server's records are counted on here: the first stream is connection 0 and the withdrawn one
// is connection 1. A refused connect that still opened a connection would take a number and break
// the later lookup.
TEST_F(stream_fixture, second_connects_and_close_during_a_connect)
{
    websocket_server plain(drain);
    std::string const url = "ws://tracker.test:" + std::to_string(plain.port()) + "/";

    // A second connect while the first is pending is refused; the first goes on.
    auto stream = make(nullptr);
    std::vector<error_code> first, second;
    stream->async_connect(url, [&](error_code const& ec) { first.push_back(ec); });
    EXPECT_TRUE(stream->is_connecting());
    stream->async_connect(url, [&](error_code const& ec) { second.push_back(ec); });
    EXPECT_TRUE(run_until(ioc, [&] { return !first.empty() && !second.empty(); }));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], boost::asio::error::already_started);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0]);
    EXPECT_FALSE(stream->is_connecting());

    // An open stream refuses a further connect and stays open, which is checked after the refusal.
    auto const again = connect(*stream, url);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], boost::asio::error::already_connected);
    EXPECT_TRUE(stream->is_open());

    // Withdrawn during the lookup: aborted once; the upgrade that still succeeds is closed at once.
    resolver.delay = 100ms;
    auto withdrawn = make(nullptr);
    std::vector<error_code> results;
    withdrawn->async_connect(url, [&](error_code const& ec) { results.push_back(ec); });
    // No loop turn has passed since the connect, so the lookup is still pending. The second close
    // must neither report again nor disturb the first.
    withdrawn->close(close_limit);
    withdrawn->close(close_limit);
    EXPECT_TRUE(run_until(ioc, [&] { return plain.record(1).client_closed; }));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], boost::asio::error::operation_aborted);
    EXPECT_FALSE(withdrawn->is_open());
    // Time for a second call of the handler, which must not come even though the upgrade succeeded
    // after the abort.
    tracker_test::run_for(ioc, 100ms);
    EXPECT_EQ(results.size(), 1u);
}

TEST_F(stream_fixture, reads_writes_and_closes)
{
    // Echoes each message, then closes after "bye".
    websocket_server server([](server_connection& c, std::size_t) {
        // A read that returns no message, as when the client closes, ends the script.
        while (auto m = c.read())
        {
            c.write(*m);
            if (*m == "bye")
            {
                c.close();
                return;
            }
        }
    });
    std::string const url = "ws://tracker.test:" + std::to_string(server.port());

    // A success leaves ec empty and a read may yield zero bytes, so done is what tells a finished
    // operation from a pending one.
    struct io_result
    {
        error_code ec;
        std::size_t bytes = 0;
        bool done = false;
    };
    // The buffer only refers to the text, so callers pass named strings that live until the
    // handler has run. The result is shared with the handler because it is filled in after this
    // lambda has returned.
    auto write = [](aux::websocket_stream& s, std::string const& text) {
        auto r = std::make_shared<io_result>();
        s.async_write(boost::asio::buffer(text), [r](error_code const& ec, std::size_t n) { *r = {ec, n, true}; });
        EXPECT_FALSE(r->done) << "the handler ran inside async_write";
        return r;
    };
    auto read = [](aux::websocket_stream& s, boost::beast::flat_buffer& buf) {
        auto r = std::make_shared<io_result>();
        s.async_read(buf, [r](error_code const& ec, std::size_t n) { *r = {ec, n, true}; });
        EXPECT_FALSE(r->done) << "the handler ran inside async_read";
        return r;
    };

    // Never connected.
    auto idle = make(nullptr);
    boost::beast::flat_buffer buf;
    // The last letter takes two bytes in UTF-8, so the text has 7 characters but 8 bytes, and the
    // write must report 8.
    std::string const hello = "hello \xc3\xa9";
    auto const idle_read = read(*idle, buf);
    auto const idle_write = write(*idle, hello);
    EXPECT_TRUE(run_until(ioc, [&] { return idle_read->done && idle_write->done; }));
    EXPECT_EQ(idle_read->ec, boost::asio::error::not_connected);
    EXPECT_EQ(idle_write->ec, boost::asio::error::not_connected);
    // Both counts are unsigned, so a sum of zero means that each is zero.
    EXPECT_EQ(idle_read->bytes + idle_write->bytes, 0u);

    auto stream = make(nullptr);
    ASSERT_FALSE(connect(*stream, url).at(0));
    auto const w = write(*stream, hello);
    // Started before the write has finished: one read and one write may be under way at the same
    // time.
    auto const r = read(*stream, buf);
    EXPECT_TRUE(run_until(ioc, [&] { return w->done && r->done; }));
    EXPECT_FALSE(w->ec);
    EXPECT_EQ(w->bytes, hello.size());
    EXPECT_FALSE(r->ec);
    EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), hello);

    // The server's close frame ends the stream.
    buf.clear();
    std::string const bye = "bye";
    auto const w2 = write(*stream, bye);
    auto const echo = read(*stream, buf);
    EXPECT_TRUE(run_until(ioc, [&] { return w2->done && echo->done; }));
    // The echo was sent ahead of the close frame, so it had to be read first. This further read is
    // the one that meets the close, and it leaves the stream as if it had never been connected:
    // the next write gets not_connected.
    auto const closed = read(*stream, buf);
    EXPECT_TRUE(run_until(ioc, [&] { return closed->done; }));
    EXPECT_EQ(closed->ec, boost::beast::websocket::error::closed);
    EXPECT_FALSE(stream->is_open());
    auto const after = write(*stream, bye);
    EXPECT_TRUE(run_until(ioc, [&] { return after->done; }));
    EXPECT_EQ(after->ec, boost::asio::error::not_connected);

    // Closed by us: nothing more goes out.
    auto other = make(nullptr);
    ASSERT_FALSE(connect(*other, url).at(0));
    other->close(close_limit);
    other->close(close_limit);
    // The closing handshake is still under way here, but the stream already refuses new work.
    auto const late_read = read(*other, buf);
    auto const late_write = write(*other, bye);
    EXPECT_TRUE(run_until(ioc, [&] { return late_read->done && late_write->done; }));
    EXPECT_EQ(late_read->ec, boost::asio::error::not_connected);
    EXPECT_EQ(late_write->ec, boost::asio::error::not_connected);
    // The idle stream never reached the server, so this stream is its second connection, record 1.
    EXPECT_TRUE(run_until(ioc, [&] { return server.record(1).client_closed; }));
}

// Each row leaves something pending that the server will never complete, then closes with a limit
// of 300 ms. The loop must run out of work soon after the limit, with every started handler
// called.
TEST_F(stream_fixture, a_close_cuts_off_what_a_silent_server_leaves_under_way)
{
    constexpr auto limit = 300ms;
    std::atomic<bool> release{false};
    // Reads nothing more until the row is over.
    auto const hold = [&] {
        // At most 1,000 sleeps of 10 ms, so a test that fails early holds the server for about ten
        // seconds and no longer.
        for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
    };
    // Takes TCP connections and never answers the upgrade.
    quillon::test::threaded_acceptor mute({boost::asio::ip::make_address("127.0.0.1"), 0}, 4,
                                          [&](boost::asio::ip::tcp::socket&, std::size_t) { hold(); });
    // 8 MiB, chosen to be more than the socket buffers take while the peer reads nothing, so the
    // write stays pending.
    std::string const big(8 << 20, 'x');

    struct row
    {
        char const* name;
        // Null means that the row uses the mute acceptor, whose connects never complete.
        websocket_test::script script;
        // Written before the close, and never read.
        bool write = false;
    };
    std::vector<row> const rows = {
        {"the upgrade never answered", nullptr},
        {"the close frame never answered", [&](server_connection&, std::size_t) { hold(); }},
        {"a write never read", [&](server_connection&, std::size_t) { hold(); }, true},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        release = false;
        std::unique_ptr<websocket_server> server;
        std::string url = "ws://127.0.0.1:" + std::to_string(mute.endpoint().port());
        if (r.script)
        {
            server = std::make_unique<websocket_server>(r.script);
            url = "ws://127.0.0.1:" + std::to_string(server->port());
        }
        auto stream = make(nullptr);
        std::vector<error_code> connected;
        stream->async_connect(url, [&](error_code const& ec) { connected.push_back(ec); });
        // With a script the upgrade has to succeed before the close. Without one there is no event
        // to wait for, so 200 ms go by for the TCP connect and the request.
        if (r.script)
            ASSERT_TRUE(run_until(ioc, [&] { return !connected.empty(); }));
        else
            tracker_test::run_for(ioc, 200ms);
        std::optional<error_code> written;
        if (r.write)
        {
            stream->async_write(boost::asio::buffer(big), [&](error_code const& ec, std::size_t) { written = ec; });
            tracker_test::run_for(ioc, 200ms);
            ASSERT_FALSE(written) << "the server read it all";
        }

        // Only the test's own reference is left: the stream's operations are all that keeps the loop.
        auto const start = std::chrono::steady_clock::now();
        stream->close(limit);
        stream.reset();
        // An io_context that ran out of work stays stopped, and run_for would then return at once
        // without running anything.
        ioc.restart();
        // Returns early when no work is left, and stopped() is then true. If a timer or an
        // operation is left behind, it runs the full time and stopped() is false.
        ioc.run_for(limit + 3s);
        EXPECT_TRUE(ioc.stopped()) << "work left";
        // The close should take effect at about 300 ms; 800 ms leaves room for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, limit + 500ms);
        EXPECT_EQ(connected.size(), 1u);
        // The write's handler must have run too, and with an error: a cut-off write may not pass
        // for a finished one.
        EXPECT_EQ(written.has_value(), r.write);
        EXPECT_TRUE(!written || *written);
        release = true;
    }
}

// Nobody calls close here. Beast itself starts the closing handshake inside the read, and the
// limit given to make bounds its wait for the server. Three rows, each over "ws" and "wss",
// answered and held, give twelve runs.
TEST_F(stream_fixture, a_close_beast_starts_waits_for_the_server_at_most_close_wait)
{
    namespace ws = boost::beast::websocket;
    struct row
    {
        char const* name;
        // Sent by the server after the upgrade.
        std::function<void(server_connection&)> send;
        // What the read reports over plain TCP.
        error_code expected;
        // Over TLS too: the server's close is one however its connection ends. After a protocol
        // error of the server's, the TLS layer may have its say.
        bool over_tls = false;
    };
    // A frame's first byte holds the final bit, 0x80, and the opcode: 0x83 is opcode 3, which the
    // protocol reserves, and 0x88 is opcode 8, a close. The second byte is a length of zero. The
    // views are given their length of 2 because a plain C string would end at that zero byte.
    std::vector<row> const rows = {
        {"a text message that is not UTF-8",
         [](server_connection& c) { c.write("{\"info_hash\": \"" + std::string(10, '\xff')); },
         ws::error::bad_frame_payload},
        {"a reserved opcode", [](server_connection& c) { c.write_raw(std::string_view("\x83\x00", 2)); },
         ws::error::bad_opcode},
        {"the server's close frame", [](server_connection& c) { c.write_raw(std::string_view("\x88\x00", 2)); },
         ws::error::closed, true},
    };
    for (auto const& r : rows)
    {
        for (bool const secure : {false, true})
        {
            // A server that answers ends the wait itself: no limit is needed. One that holds the
            // connection is left after the limit.
            for (bool const held : {false, true})
            {
                SCOPED_TRACE(std::string(r.name) + (secure ? ", wss" : ", ws") + (held ? ", held" : ", answered"));
                websocket_server server(
                    [&r, held](server_connection& c, std::size_t) {
                        r.send(c);
                        if (held)
                            c.read_raw_until_end();
                        else
                            c.drain();
                    },
                    secure ? &tls.server : nullptr);
                // For a server that answers, the limit is an hour: a read that waited for the
                // limit instead of the answer could not finish in time.
                auto stream = make(tls.client.get(), aux::websocket_stream::keep_alive_interval, held ? 300ms : 1h);
                std::string const url =
                    std::string(secure ? "wss" : "ws") + "://tracker.test:" + std::to_string(server.port());
                ASSERT_FALSE(connect(*stream, url).at(0));
                boost::beast::flat_buffer buf;
                std::optional<error_code> read;
                stream->async_read(buf, [&](error_code const& ec, std::size_t) { read = ec; });
                ASSERT_TRUE(run_until(ioc, [&] { return read.has_value(); }));
                EXPECT_TRUE(*read);
                if (!secure || r.over_tls)
                {
                    EXPECT_EQ(*read, r.expected) << read->message();
                }
                EXPECT_FALSE(stream->is_open());
                if (!held) continue;
                // The client's close frame went out first; then the client ended the connection.
                EXPECT_TRUE(run_until(ioc, [&] { return server.record(0).client_ended; }));
                if (!secure)
                {
                    // The first raw byte after the upgrade is that of a close frame, so the client
                    // sent nothing ahead of it.
                    EXPECT_EQ(server.record(0).raw.substr(0, 1), "\x88");
                }
            }
        }
    }
}

TEST_F(stream_fixture, pings_follow_the_last_successful_write)
{
    websocket_server server(drain);
    auto constexpr interval = 300ms;
    auto stream = make(nullptr, interval);
    ASSERT_FALSE(connect(*stream, "ws://tracker.test:" + std::to_string(server.port())).at(0));
    auto const connected = std::chrono::steady_clock::now();

    // Idle: a ping each interval.
    EXPECT_TRUE(run_until(ioc, [&] { return server.record(0).pings.size() >= 2; }));
    auto rec = server.record(0);
    // Half the interval is asked for, 150 ms of 300 ms. The test takes its time after the connect
    // handler ran, a little later than the stream began to wait, so a full interval could fail by
    // a hair.
    EXPECT_GE(rec.pings[0] - connected, interval / 2);
    EXPECT_GE(rec.pings[1] - rec.pings[0], interval / 2);

    // A write restarts the wait: the next ping comes an interval after it, not before.
    std::string const text = "x";
    bool written = false;
    stream->async_write(boost::asio::buffer(text), [&](error_code const& ec, std::size_t) { written = !ec; });
    // Waits for the server as well as for the handler, since message_times[0] is read below and
    // exists only once the message has arrived.
    EXPECT_TRUE(run_until(ioc, [&] { return written && server.messages(0) == 1; }));
    // Also the index of the next ping: with two pings so far, the one after the write is pings[2].
    std::size_t const pings_before = server.record(0).pings.size();
    EXPECT_TRUE(run_until(ioc, [&] { return server.record(0).pings.size() > pings_before; }));
    rec = server.record(0);
    EXPECT_GE(rec.pings[pings_before] - rec.message_times[0], interval / 2);

    stream->close(close_limit);
    EXPECT_TRUE(run_until(ioc, [&] { return server.record(0).client_closed; }));
    std::size_t const pings_at_close = server.record(0).pings.size();
    // Two intervals, 600 ms, in which a ping timer that outlived the close would show itself.
    tracker_test::run_for(ioc, 2 * interval);
    EXPECT_EQ(server.record(0).pings.size(), pings_at_close);
}
