// The NAT-PMP/PCP client against a fake gateway the test runs on a loopback address of its own.
#include "quillon/aux/impl/natpmp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "quillon/aux/session_settings.hpp"
#include "quillon/pcp_error.hpp"
#include "quillon/settings_pack.hpp"
#include "support/fake_portmap_gateway.hpp"

namespace quillon::aux {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using test::be16;
using test::be32;
using test::fake_gateway;
using test::pcp_answer;
using test::read32;

// The steady clock run Speed times faster, so that resends and two-hour retries pass in moments.
template <int Speed>
struct fast_clock
{
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<fast_clock>;
    // A steady clock times a positive constant still never goes back, so the promise holds for the
    // faster clock too.
    static constexpr bool is_steady = true;
    static constexpr int speed = Speed;

    static time_point now()
    {
        // Each speed takes its own start at the first call and counts from there, which keeps the
        // number to be multiplied small. In 64 bits of nanoseconds, about 292 years, the raw time
        // of a machine up for 27 days would overflow when multiplied by 4000.
        static auto const start = std::chrono::steady_clock::now();
        return time_point((std::chrono::steady_clock::now() - start) * Speed);
    }
};

} // namespace
} // namespace quillon::aux

// Timers on a fast clock wait the real time that makes its span.
template <int Speed>
struct boost::asio::wait_traits<quillon::aux::fast_clock<Speed>>
{
    using duration = typename quillon::aux::fast_clock<Speed>::duration;
    // A wait of 7200 s at speed 4000 takes 1.8 s of real time.
    static duration to_wait_duration(duration const& d) { return d / Speed; }
    static duration to_wait_duration(typename quillon::aux::fast_clock<Speed>::time_point const& t)
    {
        // The span left is measured on the fast clock and only then divided, since a time point of
        // that clock means nothing to the real one.
        return (t - quillon::aux::fast_clock<Speed>::now()) / Speed;
    }
};

namespace quillon::aux {
namespace {

// What one on_port_mapping call brought, except the transport, which is checked on arrival and not
// kept.
struct mapping_report
{
    int index;
    address ip;
    int port;
    portmap_protocol protocol;
    error_code ec;
};

// Records reports and log lines, each with the time on the client's clock.
template <typename Clock>
class recording_callback final : public portmap_callback
{
public:
    // Pushes to both vectors in step, so one index finds a report and the time it came; the
    // renewal test subtracts the first two times.
    void on_port_mapping(port_mapping_t mapping, address const& ip, int port, portmap_protocol protocol,
                         error_code const& ec, portmap_transport transport, listen_socket_handle const&) override
    {
        EXPECT_EQ(transport, portmap_transport::natpmp);
        reports.push_back({static_cast<int>(mapping), ip, port, protocol, ec});
        report_times.push_back(Clock::now());
    }
    // Several tests can tell what the client did with a datagram only from its log lines, so
    // logging must be on.
    bool should_log_portmap() const override { return true; }
    void log_portmap(portmap_transport, char const* msg, listen_socket_handle const&) const override
    {
        lines.push_back(msg);
        line_times.push_back(Clock::now());
    }
    // Compares whole lines, so a changed ttl or port in a log line makes this false. For prefixes
    // there is times_of.
    bool logged(std::string const& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

    // The times of the log lines that start with prefix.
    std::vector<typename Clock::time_point> times_of(std::string const& prefix) const
    {
        std::vector<typename Clock::time_point> times;
        // Line i and time i belong together because log_portmap appends to both vectors in the
        // same call.
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].starts_with(prefix)) times.push_back(line_times[i]);
        return times;
    }

    std::vector<mapping_report> reports;
    std::vector<typename Clock::time_point> report_times;
    // Mutable because the interface declares log_portmap const, and recording a line still has to
    // change these two.
    mutable std::vector<std::string> lines;
    mutable std::vector<typename Clock::time_point> line_times;
};

// A fake gateway and a started client on one loop and one thread, so asynchronous work moves on
// only while a test is inside run_until. Members are destroyed in reverse order: the fixture lets
// go of the client first, and the loop goes last, after the gateway built on it.
template <typename Clock = clock_type>
struct client_fixture
{
    explicit client_fixture(char const* gateway_ip, int lease = 3600, char const* client_ip = "127.0.0.1")
        : gateway(ioc, gateway_ip)
    {
        settings.set_int(settings_pack::natpmp_lease_duration, lease);
        client = std::make_shared<basic_natpmp<Clock>>(ioc, settings, callback, listen_socket_handle());
        ip_interface iface;
        iface.interface_address = make_address(client_ip);
        iface.name = "lo";
        // Naming the gateway spares the client the search for a default route, which finds none on
        // lo, as the test of the disabled client shows.
        client->start(iface, make_address(gateway_ip));
    }

    // Runs the loop until pred holds or the time is up; pred's verdict.
    template <typename Pred>
    bool run_until(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        // The limit is real time whatever Clock is: two seconds here are 100 s for a client whose
        // clock runs 50 times faster.
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (!pred() && std::chrono::steady_clock::now() < deadline)
        {
            // A loop that ran out of work stays stopped, and run_for would then return at once
            // each time. Since pred is asked between slices, a change may be noticed about 5 ms
            // late, which is 20 s on a clock 4000 times faster.
            ioc.restart();
            ioc.run_for(std::chrono::milliseconds(5));
        }
        // Asked once more, as the last slice may have brought the change just when the time ran
        // out.
        return pred();
    }
    // Here n counts from the start of the test and not from the last call, so the wait ends at
    // once if that many have already come.
    bool requests(std::size_t n)
    {
        return run_until([&] { return gateway.received.size() >= n; });
    }

    boost::asio::io_context ioc;
    session_settings settings;
    recording_callback<Clock> callback;
    fake_gateway gateway;
    std::shared_ptr<basic_natpmp<Clock>> client;
};

std::string const mapped_203_0_113_7 = std::string(10, '\0') + std::string("\xff\xff\xcb\x00\x71\x07", 6);

TEST(natpmp, maps_over_pcp_and_renews_at_three_quarters)
{
    client_fixture f("127.0.0.11", 7200);
    port_mapping_t const tcp = f.client->add_mapping(portmap_protocol::tcp, 6881, {make_address("127.0.0.1"), 6881});
    // Indices start at 0, and that of a freed mapping is given out again, which later tests use as
    // proof that it was freed.
    EXPECT_EQ(static_cast<int>(tcp), 0);
    ASSERT_TRUE(f.requests(1));
    std::string const request = f.gateway.received[0];
    ASSERT_EQ(request.size(), 60u);
    // Version 2 is PCP. In the next byte opcode 1 asks for a mapping; a reply has the top bit set
    // as well, hence the 0x81 in replies written out by hand below.
    EXPECT_EQ(request[0], 2);
    EXPECT_EQ(request[1], 1);
    EXPECT_EQ(read32(request, 4), 7200u);
    // The 24-byte header and the 12-byte nonce put the protocol at byte 36, where 6 is TCP. Three
    // reserved bytes follow, then the internal port at 40, the external one at 42 and the
    // suggested address from 44 to the end.
    EXPECT_EQ(std::uint8_t(request[36]), 6);
    EXPECT_EQ(request.substr(40, 4), be16(6881) + be16(6881));
    // A loopback client suggests no address.
    EXPECT_EQ(request.substr(44), std::string(10, '\0') + "\xff\xff" + std::string(4, '\0'));

    f.gateway.reply(pcp_answer(request, 0, 7200, mapped_203_0_113_7));
    ASSERT_TRUE(f.run_until([&] { return !f.callback.reports.empty(); }));
    EXPECT_EQ(f.callback.reports[0].ip, make_address("203.0.113.7"));
    EXPECT_EQ(f.callback.reports[0].port, 6881);
    EXPECT_EQ(f.callback.reports[0].protocol, portmap_protocol::tcp);
    EXPECT_FALSE(f.callback.reports[0].ec);
    // Renewal 5400 s on, the timer about 100 ms early.
    EXPECT_TRUE(f.callback.logged("next expiration [ idx: 0 ttl: 5399 ]")
                || f.callback.logged("next expiration [ idx: 0 ttl: 5400 ]"));

    // The second mapping has a nonce of its own.
    f.client->add_mapping(portmap_protocol::udp, 6881, {make_address("127.0.0.1"), 6881});
    ASSERT_TRUE(f.requests(2));
    EXPECT_NE(f.gateway.received[1].substr(24, 12), request.substr(24, 12));
    // 17 is the protocol number of UDP.
    EXPECT_EQ(std::uint8_t(f.gateway.received[1][36]), 17);
}

TEST(natpmp, only_a_matching_reply_stops_the_resends)
{
    client_fixture f("127.0.0.12");
    f.client->add_mapping(portmap_protocol::tcp, 6881, {make_address("127.0.0.1"), 6881});
    ASSERT_TRUE(f.requests(1));
    std::string const request = f.gateway.received[0];
    std::string const answer = pcp_answer(request, 0, 3600, mapped_203_0_113_7);
    // Copies the right answer with a single byte changed, so a rejection can have no other cause.
    // Byte 30 lies in the nonce, 36 is the protocol and 41 the low byte of the internal port: e0
    // there makes 1ae1 into 1ae0, so that log line says 6880.
    auto const changed = [&](std::size_t at, char value) {
        std::string r = answer;
        r[at] = value;
        return r;
    };
    std::string const not_found = " external: 6881 ttl: 3600 ] not found in map table";
    struct
    {
        char const* name;
        std::string datagram;
        std::string logged;
    } const strays[] = {
        {"wrong version", std::string("\x05\x81\x00\x00", 4), "unexpected version: 5"},
        {"wrong length", answer + "x", "received packet of invalid size: 61"},
        {"a nonce of no mapping", changed(30, char(answer[30] ^ 1)),
         "<== port map [ transport: PCP protocol: tcp local: 6881" + not_found},
        {"another internal port", changed(41, char(0xe0)),
         "<== port map [ transport: PCP protocol: tcp local: 6880" + not_found},
        {"another protocol", changed(36, char(17)),
         "<== port map [ transport: PCP protocol: udp local: 6881" + not_found},
    };
    for (auto const& stray : strays) f.gateway.reply(stray.datagram);
    // The right answer, but from another port of the gateway's address.
    udp::socket elsewhere(f.ioc, udp::endpoint(make_address("127.0.0.12"), 0));
    // The address is right and only the port differs, so this is refused only if the client
    // compares the whole endpoint.
    elsewhere.send_to(boost::asio::buffer(answer), f.gateway.client());

    // None completes the request, so it is sent again.
    ASSERT_TRUE(f.requests(2));
    // The resend keeps the nonce, so a late answer to the first request still fits; the one sent
    // below was built from it.
    EXPECT_EQ(f.gateway.received[1], request);
    EXPECT_TRUE(f.callback.reports.empty());
    for (auto const& stray : strays) EXPECT_TRUE(f.callback.logged(stray.logged)) << stray.name;
    EXPECT_TRUE(f.callback.logged("received packet from wrong IP: 127.0.0.12:"
                                  + std::to_string(elsewhere.local_endpoint().port())));

    f.gateway.reply(answer);
    ASSERT_TRUE(f.run_until([&] { return !f.callback.reports.empty(); }));
    EXPECT_EQ(f.callback.reports[0].port, 6881);
}

// A freed entry shows itself by its index: after each of the two ways to free it, add_mapping must
// return the first index again.
TEST(natpmp, a_reply_of_lifetime_or_port_zero_frees_the_mapping)
{
    client_fixture f("127.0.0.17");
    tcp_endpoint const local(make_address("127.0.0.1"), 6881);
    port_mapping_t const first = f.client->add_mapping(portmap_protocol::tcp, 6881, local);
    ASSERT_TRUE(f.requests(1));
    f.gateway.reply(pcp_answer(f.gateway.received[0], 0, 3600, mapped_203_0_113_7));
    ASSERT_TRUE(f.run_until([&] { return f.callback.reports.size() == 1; }));

    // The gateway takes the mapping back with lifetime 0; a deletion is not reported.
    f.client->delete_mapping(first);
    ASSERT_TRUE(f.requests(2));
    // A deletion is an ordinary map request that asks for a lifetime of 0.
    EXPECT_EQ(read32(f.gateway.received[1], 4), 0u);
    f.gateway.reply(pcp_answer(f.gateway.received[1], 0, 0, mapped_203_0_113_7));
    // With no report to wait for, the log line is the sign that the reply was handled. An
    // add_mapping before that would find the entry still taken.
    ASSERT_TRUE(f.run_until([&] {
        return f.callback.logged("<== port map [ transport: PCP protocol: tcp local: 6881 external: 6881 ttl: 0 ]");
    }));
    EXPECT_EQ(f.callback.reports.size(), 1u);
    EXPECT_EQ(f.client->add_mapping(portmap_protocol::udp, 6882, local), first);

    // A grant of port 0 frees the entry too.
    ASSERT_TRUE(f.requests(3));
    std::string port_zero = pcp_answer(f.gateway.received[2], 0, 3600, mapped_203_0_113_7);
    // Bytes 42 and 43 are the external port. The lifetime stays at 3600, so the zero port alone
    // must free the entry.
    port_zero[42] = port_zero[43] = 0;
    f.gateway.reply(port_zero);
    ASSERT_TRUE(f.run_until([&] { return f.callback.reports.size() == 2; }));
    // The report names no protocol instead of the udp asked for, which tells it from a grant.
    EXPECT_EQ(f.callback.reports[1].protocol, portmap_protocol::none);
    EXPECT_EQ(f.client->add_mapping(portmap_protocol::tcp, 6883, local), first);
}

TEST(natpmp, a_silent_gateway_gets_nine_sends_then_a_retry_two_hours_on)
{
    using clock = fast_clock<4000>;
    // At this speed the nine sends take about 3 ms of real time and the two hours 1.8 s, well
    // within the 10 s of run_until.
    client_fixture<clock> f("127.0.0.13");
    f.client->add_mapping(portmap_protocol::udp, 6881, {make_address("127.0.0.1"), 6881});
    // 250 ms times the attempt: 11.25 s for all nine, and the next round 7200 s after the last.
    ASSERT_TRUE(f.run_until([&] { return f.gateway.received.size() >= 10; }));
    // Silence is not reported as an error, not even when all nine attempts are used up.
    EXPECT_TRUE(f.callback.reports.empty());
    // Sends are timed where the client logs them, so a late-noticed arrival cannot blur the gaps.
    auto const sends = f.callback.times_of("==> port map");
    // Must stop the test when it fails, since sends[9] is read below.
    ASSERT_GE(sends.size(), 10u);
    // The short gaps get only a lower bound, as 1 ms of real delay is already 4 s on this clock.
    // Gap i follows attempt i: the third send, sends[2], comes at least 500 ms after the second.
    for (std::size_t i = 1; i < 9; ++i) EXPECT_GE(sends[i] - sends[i - 1], std::chrono::milliseconds(250 * i)) << i;
    // The ninth attempt first waits out its own 9 times 250 ms, and the two hours start after
    // that.
    EXPECT_GE(sends[9] - sends[8], std::chrono::milliseconds(2250) + std::chrono::seconds(7200));
    // The 1800 s of slack are 0.45 s of real time, left for a busy machine.
    EXPECT_LT(sends[9] - sends[8], std::chrono::seconds(7200 + 1800));
    EXPECT_EQ(f.gateway.received[9], f.gateway.received[0]);
}

TEST(natpmp, a_lifetime_beyond_the_lease_is_renewed_at_three_quarters_of_it)
{
    // The gateway grants two minutes where one was asked for: the renewal still comes, 90 s on.
    using clock = fast_clock<50>;
    client_fixture<clock> f("127.0.0.16", 60);
    // The gateway answers the renewal by itself as well, and that answer brings the second report.
    f.gateway.answer = [](std::string const& request) { return pcp_answer(request, 0, 120, mapped_203_0_113_7); };
    f.client->add_mapping(portmap_protocol::tcp, 6881, {make_address("127.0.0.1"), 6881});
    ASSERT_TRUE(f.run_until([&] { return f.callback.reports.size() >= 2; }));
    EXPECT_EQ(read32(f.gateway.received[0], 4), 60u);
    auto const renewed = f.callback.report_times[1] - f.callback.report_times[0];
    // The 100 ms make room for a timer that fires slightly early. The 90 s take 1.8 s of real
    // time.
    EXPECT_GE(renewed, std::chrono::seconds(90) - std::chrono::milliseconds(100));
    // Before the lifetime runs out.
    EXPECT_LT(renewed, std::chrono::seconds(120));
    // The renewal is the same request, nonce and all, now suggesting the address it was given.
    EXPECT_EQ(f.gateway.received.back().substr(0, 44), f.gateway.received[0].substr(0, 44));
    EXPECT_EQ(f.gateway.received.back().substr(44), mapped_203_0_113_7);
}

// A lifetime past 2^32 / 3 seconds times 3 wrapped in 32 bits: 1431655766 s made a renewal due at
// once, and the client asked the gateway again and again.
TEST(natpmp, the_longest_lifetimes_are_renewed_at_three_quarters_of_them)
{
    using clock = fast_clock<50>;
    client_fixture<clock> f("127.0.0.16", 60);
    f.gateway.answer = [](std::string const& request) {
        // Times 3 this is 4294967298, two more than 2^32. In 32 bits only 2 would be left, and a
        // quarter of that rounds down to 0 s; in wider arithmetic the renewal is due after
        // 1073741824 s.
        return pcp_answer(request, 0, 1431655766, mapped_203_0_113_7);
    };
    f.client->add_mapping(portmap_protocol::tcp, 6881, {make_address("127.0.0.1"), 6881});
    ASSERT_TRUE(f.run_until([&] { return f.callback.reports.size() >= 1; }));
    // Counted once the grant is in, so one more request within the next 100 s would be a renewal
    // far too early.
    std::size_t const asked = f.gateway.received.size();
    // 100 s of the fast clock.
    EXPECT_FALSE(f.run_until([&] { return f.callback.reports.size() >= 2; }, std::chrono::seconds(2)));
    EXPECT_EQ(f.gateway.received.size(), asked);
}

TEST(natpmp, an_ipv6_client_stays_on_pcp)
{
    boost::asio::io_context probe;
    udp::socket v6(probe);
    error_code ec;
    v6.open(udp::v6(), ec);
    // Tried before the fixture exists, because its gateway needs ::1 and some machines have no
    // IPv6. Port 0 takes whichever port is free.
    if (!ec) v6.bind({make_address("::1"), 0}, ec);
    if (ec) GTEST_SKIP() << "no ::1 to bind to: " << ec.message();

    client_fixture f("::1", 3600, "::1");
    f.client->add_mapping(portmap_protocol::udp, 6881, {make_address("::1"), 6881});
    ASSERT_TRUE(f.requests(1));
    std::string const request = f.gateway.received[0];
    ASSERT_EQ(request.size(), 60u);
    // Bytes 8 to 23 hold the client's own address, and IPv6 goes in unchanged: ::1 is fifteen
    // zeros and a one.
    EXPECT_EQ(request.substr(8, 16), std::string(15, '\0') + "\x01");
    // A local IPv6 address suggests the all-zero address.
    EXPECT_EQ(request.substr(44), std::string(16, '\0'));

    // "Unsupported version" from an IPv6 gateway: logged, and the next request is PCP again.
    f.gateway.reply(std::string("\x02\x81\x00\x01", 4));
    ASSERT_TRUE(f.requests(2));
    EXPECT_TRUE(f.callback.logged("unsupported version"));
    // NAT-PMP has room for IPv4 addresses only, so there is nothing to fall back to. An IPv4
    // client would send 12 bytes now, as in the next test.
    EXPECT_EQ(f.gateway.received[1], request);

    std::string const external = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07";
    f.gateway.reply(pcp_answer(request, 0, 3600, external));
    ASSERT_TRUE(f.run_until([&] { return !f.callback.reports.empty(); }));
    EXPECT_EQ(f.callback.reports[0].ip, make_address("2001:db8::7"));
    EXPECT_EQ(f.callback.reports[0].protocol, portmap_protocol::udp);
    EXPECT_FALSE(f.callback.reports[0].ec);
}

TEST(natpmp, falls_back_to_nat_pmp_and_learns_the_public_address)
{
    client_fixture f("127.0.0.14", 0);
    f.client->add_mapping(portmap_protocol::udp, 6882, {make_address("127.0.0.1"), 6881});
    ASSERT_TRUE(f.requests(1));
    // Version 2, a reply to opcode 1, result 1: the gateway does not speak this version. Four
    // bytes are enough, as the client needs no full mapping reply to change protocol.
    f.gateway.reply(std::string("\x02\x81\x00\x01", 4));
    ASSERT_TRUE(f.requests(3));
    // The mapping again, now in 12 bytes with a lease of an hour (the setting is 0), then the
    // public-address request.
    EXPECT_EQ(f.gateway.received[1], std::string("\x00\x01\x00\x00", 4) + be16(6881) + be16(6882) + be32(3600));
    EXPECT_EQ(f.gateway.received[2], std::string("\x00\x00", 2));
    // A NAT-PMP mapping reply has no address field, so the address in the report must come from
    // this earlier reply.
    f.gateway.reply(std::string("\x00\x80\x00\x00", 4) + be32(0) + std::string("\xcb\x00\x71\x07", 4));
    // The gateway grants 6990 instead of the 6882 asked for, and the report has to show the port
    // granted.
    f.gateway.reply(std::string("\x00\x81\x00\x00", 4) + be32(0) + be16(6881) + be16(6990) + be32(3600));
    ASSERT_TRUE(f.run_until([&] { return !f.callback.reports.empty(); }));
    EXPECT_EQ(f.callback.reports[0].ip, make_address("203.0.113.7"));
    EXPECT_EQ(f.callback.reports[0].port, 6990);
    EXPECT_EQ(f.callback.reports[0].protocol, portmap_protocol::udp);

    // A NAT-PMP failure reads in the "pcp error" category.
    f.client->add_mapping(portmap_protocol::tcp, 7000, {make_address("127.0.0.1"), 7000});
    ASSERT_TRUE(f.requests(4));
    // The client stays on NAT-PMP.
    EXPECT_EQ(f.gateway.received[3], std::string("\x00\x02\x00\x00", 4) + be16(7000) + be16(7000) + be32(3600));
    // 0x82 answers opcode 2, a TCP mapping. Result 3 is a network failure in NAT-PMP, which PCP
    // numbers 7, the value expected below.
    f.gateway.reply(std::string("\x00\x82\x00\x03", 4) + be32(0) + be16(7000) + be16(0) + be32(0));
    ASSERT_TRUE(f.run_until([&] { return f.callback.reports.size() >= 2; }));
    EXPECT_EQ(f.callback.reports[1].ec, error_code(7, pcp_category()));
    EXPECT_EQ(f.callback.reports[1].ec.message(), "network failure");
}

TEST(natpmp, close_deletes_every_mapping_back_to_back)
{
    client_fixture f("127.0.0.15");
    for (int port : {6881, 6882})
    {
        f.client->add_mapping(portmap_protocol::tcp, port, {make_address("127.0.0.1"), std::uint16_t(port)});
        // One more than have come so far, so each round waits for the request of its own mapping.
        ASSERT_TRUE(f.requests(f.gateway.received.size() + 1));
        f.gateway.reply(pcp_answer(f.gateway.received.back(), 0, 3600, mapped_203_0_113_7));
        // 6881 gives 1 and 6882 gives 2, the number of grants reported by then.
        ASSERT_TRUE(f.run_until([&] { return f.callback.reports.size() == std::size_t(port - 6880); }));
    }
    f.client->close();
    ASSERT_TRUE(f.requests(4));
    for (std::size_t i : {2u, 3u})
    {
        EXPECT_EQ(f.gateway.received[i].size(), 60u);
        EXPECT_EQ(read32(f.gateway.received[i], 4), 0u) << i;
    }
    // Deletions leave in the order the mappings were added. The gateway answers neither, so the
    // second did not wait for the first.
    EXPECT_EQ(f.gateway.received[2].substr(40, 2), be16(6881));
    EXPECT_EQ(f.gateway.received[3].substr(40, 2), be16(6882));
    // The predicate never holds, so the loop runs the full second. Resends would fall due 250 and
    // 750 ms after a send, and after close there must be none.
    f.run_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(f.gateway.received.size(), 4u);
}

TEST(natpmp, without_a_default_route_the_client_is_disabled)
{
    boost::asio::io_context ioc;
    session_settings settings;
    recording_callback<clock_type> callback;
    auto client = std::make_shared<natpmp>(ioc, settings, callback, listen_socket_handle());
    ip_interface lo;
    lo.interface_address = make_address("127.0.0.1");
    lo.name = "lo";
    // The loop is never run here: the route is looked up within start itself, and both the log
    // line and the refusal, index -1, are there when it returns.
    client->start(lo);
    EXPECT_TRUE(callback.logged("failed to find default route for \"lo\" 127.0.0.1"));
    EXPECT_EQ(static_cast<int>(client->add_mapping(portmap_protocol::tcp, 1, {make_address("127.0.0.1"), 1})), -1);
}

TEST(natpmp, a_mapping_never_sent_is_freed_without_traffic)
{
    boost::asio::io_context ioc;
    session_settings settings;
    recording_callback<clock_type> callback;
    auto client = std::make_shared<natpmp>(ioc, settings, callback, listen_socket_handle());
    // Before start nothing can be sent.
    port_mapping_t const m = client->add_mapping(portmap_protocol::tcp, 1, {make_address("127.0.0.1"), 1});
    // No request went out, so there is no grant for the gateway to take back, and the entry is
    // free at once instead of after a reply to a deletion.
    client->delete_mapping(m);
    EXPECT_EQ(client->add_mapping(portmap_protocol::udp, 2, {make_address("127.0.0.1"), 2}), m);
}

} // namespace
} // namespace quillon::aux
