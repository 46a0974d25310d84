// A UDP socket relaying through an in-test SOCKS5 proxy on loopback: the association, its relay
// and what happens when the proxy drops it.
#include "quillon/aux/socks5_association.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "net/net_test_support.hpp"
#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/listen_socket.hpp"
#include "quillon/aux/resolver_interface.hpp"
#include "quillon/aux/socks5_relay_header.hpp"
#include "quillon/aux/udp_socket.hpp"
#include "quillon/network_alerts.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/socks_error.hpp"

namespace quillon {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using test::hex_bytes;
using server = test::scripted_server;

// Pins the waiting time after a number of failures. The pairs fit 5 + n * n / 2 in whole numbers
// with a ceiling of 125: 5 failures give 5 + 12 = 17, 15 give 5 + 112 = 117, and 16 would give 133
// and is held at 125.
TEST(socks5_association, retry_delays_grow_to_125_seconds)
{
    // Pairs of failure count and seconds. 200 and 5000 lie far past the ceiling and show that a
    // long outage neither lengthens the wait nor wraps it around.
    int const expected[][2] = {{0, 5},   {1, 5},    {2, 7},    {3, 9},     {4, 13},    {5, 17},
                               {10, 55}, {15, 117}, {16, 125}, {200, 125}, {5000, 125}};
    for (auto const& [failures, seconds] : expected)
        EXPECT_EQ(aux::socks5_retry_delay(failures), std::chrono::seconds(seconds)) << failures;
}

// Answers literals (posted) and fails every name with host not found, like a resolver offline.
struct literal_resolver final : aux::resolver_interface
{
    boost::asio::io_context& ioc;
    explicit literal_resolver(boost::asio::io_context& i) : ioc(i) {}
    // The answer is posted, so the callback runs from the loop and not inside the caller, and a
    // test can act between the request and its answer.
    void async_resolve(std::string const& host, aux::resolver_flags, callback_t h) override
    {
        error_code ec;
        // The overload taking an error code does not throw, so a failed parse is how a name is
        // told from a literal.
        auto const a = make_address(host, ec);
        // Captures by value: host is a reference and the locals are gone by the time the loop runs
        // this.
        boost::asio::post(ioc, [h, a, ec] {
            if (ec)
                h(boost::asio::error::host_not_found, {});
            else
                h({}, {a});
        });
    }
    // Cancels nothing, so an answer already posted still reaches its callback. The test that
    // closes an association during a lookup depends on that.
    void abort() override {}
    void set_cache_timeout(int) override {}
};

// The socket of this process whose peer is `peer`, found among the open descriptors.
int socket_connected_to(tcp::endpoint const& peer)
{
    // Stays -1 when no descriptor matches; when several do, the last one listed wins.
    int found = -1;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = ::readdir(d))
    {
        // "." and ".." convert to 0 and fall under the fd <= 2 test below together with the
        // standard streams.
        int const fd = std::atoi(e->d_name);
        sockaddr_storage sa{};
        socklen_t len = sizeof(sa);
        // getpeername fails on files, on listening sockets and on the directory's own descriptor,
        // which leaves connected sockets.
        if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) continue;
        if (sa.ss_family != AF_INET) continue;
        auto const* in = reinterpret_cast<sockaddr_in const*>(&sa);
        // The port alone is compared. Both ends of a loopback connection can be in this process,
        // but the accepted end has the client's ephemeral port as its peer, so the proxy's
        // listening port singles out the client's end.
        if (ntohs(in->sin_port) == peer.port()) found = fd;
    }
    ::closedir(d);
    return found;
}

// Holds a UDP socket, a plain UDP socket playing the proxy's relay, and what an association needs.
// Tests either let sock run its own association through use_proxy, or drive a bare one from
// new_association to look at its state. ioc comes first because members are destroyed in reverse
// order and the others refer to it.
struct association_fixture : ::testing::Test
{
    boost::asio::io_context ioc;
    aux::alert_manager alerts{100, alert_category::error};
    literal_resolver resolver{ioc};
    // Shared because sock and the associations receive a handle made from it, not the object
    // itself.
    std::shared_ptr<aux::listen_socket_t> listen = std::make_shared<aux::listen_socket_t>();
    aux::udp_socket sock{ioc, aux::listen_socket_handle(listen)};
    // Port 0 lets the kernel choose, so parallel runs do not collide; relay_reply puts the chosen
    // port in the proxy's answer.
    udp::socket relay{ioc, udp::endpoint(make_address("127.0.0.1"), 0)};
    // The bound address of sock, known after SetUp: the source the relay must see and the target
    // for datagrams sent back.
    udp::endpoint here;

    void SetUp() override
    {
        error_code ec;
        sock.bind({make_address("127.0.0.1"), 0}, ec);
        ASSERT_FALSE(ec);
        // Built from the port the kernel picked, so it has to follow the bind.
        here = udp::endpoint(make_address("127.0.0.1"), std::uint16_t(sock.local_port()));
        listen->local_endpoint = tcp::endpoint(make_address("127.0.0.1"), 6881);
    }

    // The type defaults to SOCKS5 without credentials; the failure table passes socks5_pw to have
    // a login offered.
    static aux::proxy_settings proxy_at(std::string host, int port, int type = settings_pack::socks5)
    {
        aux::proxy_settings s;
        s.type = std::uint8_t(type);
        s.hostname = std::move(host);
        s.port = std::uint16_t(port);
        return s;
    }

    // Gives the proxy to the UDP socket itself, whose sends are then relayed. Compare
    // new_association, which involves no such socket.
    void use_proxy(int port) { sock.set_proxy_settings(proxy_at("127.0.0.1", port), alerts, resolver, false); }

    std::shared_ptr<aux::socks5> new_association()
    {
        return std::make_shared<aux::socks5>(ioc, aux::listen_socket_handle(listen), alerts, resolver, false);
    }

    std::string relay_reply() const
    {
        auto const port = relay.local_endpoint().port();
        return hex_bytes("05 00 00 01 7F 00 00 01") + char(port >> 8) + char(port & 0xff);
    }

    // Takes the waiting alerts and copies operation and error out of the SOCKS5 ones, so callers
    // hold no alert pointers. Alerts of other types are dropped here.
    std::vector<std::pair<operation_t, error_code>> socks5_alerts()
    {
        std::vector<alert*> all;
        alerts.get_all(all);
        std::vector<std::pair<operation_t, error_code>> out;
        for (alert* a : all)
            if (auto const* s = dynamic_cast<socks5_alert const*>(a)) out.emplace_back(s->op, s->error);
        return out;
    }

    // Runs the loop until socks5 alerts arrive: those, or nothing when none came in time.
    std::vector<std::pair<operation_t, error_code>> first_socks5_alerts()
    {
        std::vector<std::pair<operation_t, error_code>> posted;
        // The predicate has a side effect: it collects alerts as it polls. They are kept in posted
        // because a later call to socks5_alerts does not return them again.
        test::run_until(ioc, [&] {
            auto const more = socks5_alerts();
            posted.insert(posted.end(), more.begin(), more.end());
            return !posted.empty();
        });
        return posted;
    }

    // False while the socket refuses the send. As a loop predicate it retries until the
    // association is up, and a success has really sent the datagram.
    bool sent_relayed(udp::endpoint const& to, std::string const& payload)
    {
        error_code ec;
        sock.send(to, payload, ec, {});
        return !ec;
    }
};

TEST_F(association_fixture, relays_both_ways_once_associated)
{
    // The script reads the 3-byte greeting, accepts it, reads the 10-byte request (4 fixed bytes,
    // an IPv4 address and a port) and names the relay. The last step waits for one more byte,
    // which keeps the control connection open during the test.
    server proxy({server::expect{3}, server::send{hex_bytes("05 00")}, server::expect{10}, server::send{relay_reply()},
                  server::expect{1}});
    use_proxy(proxy.port());
    // Until the association is up, proxied sends are refused.
    error_code ec;
    // The loop has not run since the proxy was set, so the association cannot be up yet.
    sock.send({make_address("192.0.2.1"), 6881}, std::string_view("early"), ec, {});
    EXPECT_EQ(ec, boost::system::errc::permission_denied);

    udp::endpoint const remote(make_address("192.0.2.1"), 6881);
    ASSERT_TRUE(test::run_until(ioc, [&] { return sent_relayed(remote, "hello"); }));

    char buf[100];
    udp::endpoint from;
    auto const n = relay.receive_from(boost::asio::buffer(buf), from);
    EXPECT_EQ(std::string(buf, n), hex_bytes("00 00 00 01 C0 00 02 01 1A E1") + "hello");
    EXPECT_EQ(from, here);

    // A datagram from the relay is unwrapped; one from anywhere else is dropped.
    udp::socket stranger(ioc, udp::endpoint(make_address("127.0.0.1"), 0));
    // Sent before the relay's datagram, so a missing sender check would show up as "direct" in the
    // packets read below.
    stranger.send_to(boost::asio::buffer(std::string("direct")), here);
    relay.send_to(boost::asio::buffer(hex_bytes("00 00 00 01 C0 00 02 01 1A E1") + "answer"), here);
    std::array<aux::udp_socket::packet, 4> packets;
    int got = 0;
    // Reading does not wait for data, so this polls for up to about a second. A round that finds
    // just the stranger's datagram yields 0 and goes on.
    for (int i = 0; i < 1000 && got == 0; ++i)
    {
        got = sock.read(packets, ec);
        if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The array has room for four packets, so a count of 1 is not caused by a lack of space.
    ASSERT_EQ(got, 1);
    EXPECT_EQ(std::string_view(packets[0].data.data(), packets[0].data.size()), "answer");
    // The sender reported is the address inside the header, not the relay that delivered the
    // datagram.
    EXPECT_EQ(packets[0].from, remote);
    EXPECT_EQ(sock.read(packets, ec), 0);

    // Names travel in the header.
    sock.send_hostname("tracker.test", 80, std::string_view("q"), ec, {});
    EXPECT_FALSE(ec);
    auto const m = relay.receive_from(boost::asio::buffer(buf), from);
    // Type 3 carries a name: 0C is the 12 bytes of "tracker.test" and 00 50 is port 80.
    EXPECT_EQ(std::string(buf, m), hex_bytes("00 00 00 03 0C") + "tracker.test" + hex_bytes("00 50") + "q");

    // The control connection idles with keep-alive probes a second apart.
    int const fd = socket_connected_to(proxy.endpoint());
    ASSERT_GE(fd, 0);
    // Both start at 0, so a getsockopt call that fails shows as a mismatch.
    int idle = 0, interval = 0;
    socklen_t len = sizeof(int);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
    EXPECT_EQ(idle, 1);
    EXPECT_EQ(interval, 1);
    sock.close();
}

TEST_F(association_fixture, a_dropped_control_connection_ends_the_relay_and_retries)
{
    // The proxy hangs up right after the successful reply, when the handshake is over and the
    // association is up.
    server proxy({server::expect{3}, server::send{hex_bytes("05 00")}, server::expect{10}, server::send{relay_reply()},
                  server::close_now{}});
    // A bare association, because its state is what the test asks about.
    auto assoc = new_association();
    assoc->start(proxy_at("127.0.0.1", proxy.port()));
    auto const posted = first_socks5_alerts();
    ASSERT_FALSE(posted.empty());
    // The operation tells the two kinds of loss apart: sock_read for an established association,
    // handshake for a proxy that hangs up earlier, as in the table of failures below.
    EXPECT_EQ(posted[0].first, operation_t::sock_read);
    EXPECT_EQ(posted[0].second, boost::asio::error::eof);
    EXPECT_FALSE(assoc->active());
    // The endpoint learned from the reply outlasts the association, so active() has to be asked
    // before relying on it.
    EXPECT_EQ(assoc->relay_endpoint(), relay.local_endpoint());
    // Not a failure: the next attempt comes after 5 seconds.
    EXPECT_EQ(assoc->failures(), 0);
    EXPECT_TRUE(assoc->retry_pending());
    assoc->close();
}

// Each row fails at another point of the handshake, and all must end alike: one alert with the
// right error, one failure counted, a retry pending and the connection closed.
TEST_F(association_fixture, failures_alert_close_and_retry)
{
    struct
    {
        char const* what;
        int type;
        // The refused login expects 4 bytes, 05 02 00 02, as two methods are offered, then 5 bytes
        // of credentials for "u" and "p". The bad replies stop after 5 bytes, which must be enough
        // to judge the reply code and the address type.
        std::vector<server::step> script;
        operation_t op;
        error_code error;
    } const cases[] = {
        {"refused login",
         settings_pack::socks5_pw,
         {server::expect{4}, server::send{hex_bytes("05 02")}, server::expect{5}, server::send{hex_bytes("01 01")}},
         operation_t::handshake,
         socks_errors::authentication_error},
        {"bad reply code",
         settings_pack::socks5,
         {server::expect{3}, server::send{hex_bytes("05 00")}, server::expect{10},
          server::send{hex_bytes("05 01 00 01 00")}},
         operation_t::handshake,
         socks_errors::general_failure},
        {"unknown address type",
         settings_pack::socks5,
         {server::expect{3}, server::send{hex_bytes("05 00")}, server::expect{10},
          server::send{hex_bytes("05 00 00 09 00")}},
         operation_t::handshake,
         boost::asio::error::address_family_not_supported},
        {"the proxy hangs up",
         settings_pack::socks5,
         {server::expect{3}, server::close_now{}},
         operation_t::handshake,
         boost::asio::error::eof},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        server proxy(c.script);
        auto assoc = new_association();
        auto s = proxy_at("127.0.0.1", proxy.port(), c.type);
        // Set for every row; the proxy type decides whether they are offered, as the 3-byte
        // greetings of the plain rows show.
        s.username = "u";
        s.password = "p";
        assoc->start(s);
        auto const posted = first_socks5_alerts();
        ASSERT_FALSE(posted.empty());
        EXPECT_EQ(posted[0].first, c.op);
        EXPECT_EQ(posted[0].second, c.error);
        // Counts from 0 in each row because the association is new.
        EXPECT_EQ(assoc->failures(), 1);
        EXPECT_TRUE(assoc->retry_pending());
        // The connection was closed: the proxy sees its end.
        proxy.wait();
        assoc->close();
    }
}

TEST_F(association_fixture, a_final_refusal_does_not_retry)
{
    auto assoc = new_association();
    // A method reply of version 4: the peer does not speak SOCKS5, and asking again would not
    // change that.
    server proxy({server::expect{3}, server::send{hex_bytes("04 00")}});
    assoc->start(proxy_at("127.0.0.1", proxy.port()));
    auto const posted = first_socks5_alerts();
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted[0].second, socks_errors::unsupported_version);
    EXPECT_FALSE(assoc->retry_pending());
    // A final refusal leaves the counter alone, unlike a refused login, which counts as a failure
    // and is tried again.
    EXPECT_EQ(assoc->failures(), 0);
    assoc->close();
}

TEST_F(association_fixture, lookup_failures_count_and_close_stops_everything)
{
    auto assoc = new_association();
    // Not an address literal, so the resolver answers host not found and no proxy is needed.
    auto const s = proxy_at("proxy.test", 1080);
    assoc->start(s);
    auto const posted = first_socks5_alerts();
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted[0].first, operation_t::hostname_lookup);
    EXPECT_EQ(assoc->failures(), 1);
    EXPECT_TRUE(assoc->retry_pending());

    // Closed while a lookup is out: its answer does nothing.
    assoc->start(s);
    assoc->close();
    // The earlier run may have left the loop stopped, and a stopped loop runs no handlers in poll.
    ioc.restart();
    // Delivers the answer posted before the close, since the resolver's abort does not withdraw
    // it.
    ioc.poll();
    EXPECT_TRUE(socks5_alerts().empty());
    EXPECT_FALSE(assoc->retry_pending());

    // With the error category off nothing is posted, the retry comes all the same.
    alerts.set_alert_mask({});
    auto quiet = new_association();
    quiet->start(s);
    // There is no alert to wait for, so the retry itself is the condition.
    ASSERT_TRUE(test::run_until(ioc, [&] { return quiet->retry_pending(); }));
    EXPECT_TRUE(socks5_alerts().empty());
    quiet->close();
}

} // namespace
} // namespace quillon
