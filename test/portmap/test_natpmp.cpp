// The NAT-PMP/PCP client against a fake gateway the test runs on a loopback address of its own.
#include "quillon/aux/natpmp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "quillon/aux/session_settings.hpp"
#include "quillon/pcp_error.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

struct mapping_report
{
    int index;
    address ip;
    int port;
    portmap_protocol protocol;
    error_code ec;
};

class recording_callback final : public portmap_callback
{
public:
    void on_port_mapping(port_mapping_t mapping, address const& ip, int port, portmap_protocol protocol,
                         error_code const& ec, portmap_transport transport, listen_socket_handle const&) override
    {
        EXPECT_EQ(transport, portmap_transport::natpmp);
        reports.push_back({static_cast<int>(mapping), ip, port, protocol, ec});
    }
    bool should_log_portmap() const override { return true; }
    void log_portmap(portmap_transport, char const* msg, listen_socket_handle const&) const override
    {
        lines.push_back(msg);
    }
    bool logged(std::string const& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

    std::vector<mapping_report> reports;
    mutable std::vector<std::string> lines;
};

// A gateway on 127.0.0.<n>:5351 that records what arrives and answers what the test says.
class fake_gateway
{
public:
    fake_gateway(boost::asio::io_context& ioc, char const* ip) : m_socket(ioc, udp::endpoint(make_address(ip), 5351))
    {
        receive();
    }

    void reply(std::string const& bytes) { m_socket.send_to(boost::asio::buffer(bytes), m_client); }
    udp::endpoint client() const { return m_client; }

    std::vector<std::string> received;
    std::vector<std::chrono::steady_clock::time_point> arrivals;

private:
    void receive()
    {
        m_socket.async_receive_from(boost::asio::buffer(m_buffer), m_client,
                                    [this](error_code const& ec, std::size_t n) {
                                        if (ec) return;
                                        received.emplace_back(m_buffer.data(), n);
                                        arrivals.push_back(std::chrono::steady_clock::now());
                                        receive();
                                    });
    }

    udp::socket m_socket;
    std::array<char, 1500> m_buffer{};
    udp::endpoint m_client;
};

struct client_fixture
{
    explicit client_fixture(char const* gateway_ip, int lease = 3600) : gateway(ioc, gateway_ip)
    {
        settings.set_int(settings_pack::natpmp_lease_duration, lease);
        client = std::make_shared<natpmp>(ioc, settings, callback, listen_socket_handle());
        ip_interface iface;
        iface.interface_address = make_address("127.0.0.1");
        iface.name = "lo";
        client->start(iface, make_address(gateway_ip));
    }

    // Runs the loop until pred holds or the time is up; pred's verdict.
    template <typename Pred>
    bool run_until(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (!pred() && std::chrono::steady_clock::now() < deadline)
        {
            ioc.restart();
            ioc.run_for(std::chrono::milliseconds(5));
        }
        return pred();
    }
    bool requests(std::size_t n)
    {
        return run_until([&] { return gateway.received.size() >= n; });
    }

    boost::asio::io_context ioc;
    session_settings settings;
    recording_callback callback;
    fake_gateway gateway;
    std::shared_ptr<natpmp> client;
};

std::uint32_t read32(std::string const& s, std::size_t at)
{
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16)
           | (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint8_t(s[at + 3]);
}

std::string be16(int v) { return {char(v >> 8), char(v & 0xff)}; }
std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// The PCP answer to a 60-byte request: its nonce, protocol and ports, with result and lifetime.
std::string pcp_answer(std::string const& request, int result, std::uint32_t lifetime, std::string const& external)
{
    std::string r{char(2), char(0x81), 0, char(result)};
    r += be32(lifetime);
    r += std::string(16, '\0');
    r += request.substr(24, 20);
    return r + external;
}

std::string const mapped_203_0_113_7 = std::string(10, '\0') + std::string("\xff\xff\xcb\x00\x71\x07", 6);

TEST(natpmp, maps_over_pcp_and_renews_at_three_quarters)
{
    // A lease of two hours, so that the renewal falls within the horizon the client looks at.
    client_fixture f("127.0.0.11", 7200);
    port_mapping_t const tcp = f.client->add_mapping(portmap_protocol::tcp, 6881, {make_address("127.0.0.1"), 6881});
    EXPECT_EQ(static_cast<int>(tcp), 0);
    ASSERT_TRUE(f.requests(1));
    std::string const request = f.gateway.received[0];
    ASSERT_EQ(request.size(), 60u);
    EXPECT_EQ(request[0], 2);
    EXPECT_EQ(request[1], 1);
    EXPECT_EQ(read32(request, 4), 7200u);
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
    EXPECT_EQ(std::uint8_t(f.gateway.received[1][36]), 17);
}

TEST(natpmp, only_a_matching_reply_stops_the_resends)
{
    client_fixture f("127.0.0.12");
    f.client->add_mapping(portmap_protocol::tcp, 6881, {make_address("127.0.0.1"), 6881});
    ASSERT_TRUE(f.requests(1));
    std::string const request = f.gateway.received[0];
    std::string other_nonce = pcp_answer(request, 0, 3600, mapped_203_0_113_7);
    other_nonce[30] = char(other_nonce[30] ^ 1);
    // Wrong version, wrong length, a nonce of no mapping: none completes the request.
    f.gateway.reply(std::string("\x05\x81\x00\x00", 4));
    f.gateway.reply(pcp_answer(request, 0, 3600, mapped_203_0_113_7) + "x");
    f.gateway.reply(other_nonce);
    ASSERT_TRUE(f.requests(2));
    EXPECT_EQ(f.gateway.received[1], request);
    EXPECT_TRUE(f.callback.reports.empty());
    EXPECT_TRUE(f.callback.logged("unexpected version: 5"));
    EXPECT_TRUE(f.callback.logged("received packet of invalid size: 61"));
    EXPECT_TRUE(f.callback.logged(
        "<== port map [ transport: PCP protocol: tcp local: 6881 external: 6881 ttl: 3600 ] not found in map table"));

    f.gateway.reply(pcp_answer(request, 0, 3600, mapped_203_0_113_7));
    ASSERT_TRUE(f.run_until([&] { return !f.callback.reports.empty(); }));
}

TEST(natpmp, a_silent_gateway_gets_nine_sends_then_nothing)
{
    client_fixture f("127.0.0.13");
    f.client->add_mapping(portmap_protocol::udp, 6881, {make_address("127.0.0.1"), 6881});
    // 250 ms times the attempt: 11.25 s for all nine.
    ASSERT_TRUE(f.run_until([&] { return f.gateway.received.size() >= 9; }, std::chrono::seconds(30)));
    f.run_until([] { return false; }, std::chrono::seconds(3));
    EXPECT_EQ(f.gateway.received.size(), 9u);
    // Measured from the first arrival, so that only that one's lateness in being noticed (under a
    // loaded machine or a sanitizer) can shorten what the resend schedule owes.
    std::chrono::milliseconds owed{0};
    for (std::size_t i = 1; i < f.gateway.arrivals.size(); ++i)
    {
        owed += std::chrono::milliseconds(250 * i);
        EXPECT_GE(f.gateway.arrivals[i] - f.gateway.arrivals[0], owed - std::chrono::milliseconds(100)) << i;
    }
    EXPECT_TRUE(f.callback.reports.empty());
}

TEST(natpmp, falls_back_to_nat_pmp_and_learns_the_public_address)
{
    client_fixture f("127.0.0.14", 0);
    f.client->add_mapping(portmap_protocol::udp, 6882, {make_address("127.0.0.1"), 6881});
    ASSERT_TRUE(f.requests(1));
    f.gateway.reply(std::string("\x02\x81\x00\x01", 4));
    ASSERT_TRUE(f.requests(3));
    // The mapping again, now in 12 bytes with a lease of an hour (the setting is 0), then the
    // public-address request.
    EXPECT_EQ(f.gateway.received[1], std::string("\x00\x01\x00\x00", 4) + be16(6881) + be16(6882) + be32(3600));
    EXPECT_EQ(f.gateway.received[2], std::string("\x00\x00", 2));
    f.gateway.reply(std::string("\x00\x80\x00\x00", 4) + be32(0) + std::string("\xcb\x00\x71\x07", 4));
    f.gateway.reply(std::string("\x00\x81\x00\x00", 4) + be32(0) + be16(6881) + be16(6990) + be32(3600));
    ASSERT_TRUE(f.run_until([&] { return !f.callback.reports.empty(); }));
    EXPECT_EQ(f.callback.reports[0].ip, make_address("203.0.113.7"));
    EXPECT_EQ(f.callback.reports[0].port, 6990);
    EXPECT_EQ(f.callback.reports[0].protocol, portmap_protocol::udp);

    // A NAT-PMP failure reads in the "pcp error" category.
    f.client->add_mapping(portmap_protocol::tcp, 7000, {make_address("127.0.0.1"), 7000});
    ASSERT_TRUE(f.requests(4));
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
        ASSERT_TRUE(f.requests(f.gateway.received.size() + 1));
        f.gateway.reply(pcp_answer(f.gateway.received.back(), 0, 3600, mapped_203_0_113_7));
        ASSERT_TRUE(f.run_until([&] { return f.callback.reports.size() == std::size_t(port - 6880); }));
    }
    f.client->close();
    ASSERT_TRUE(f.requests(4));
    for (std::size_t i : {2u, 3u})
    {
        EXPECT_EQ(f.gateway.received[i].size(), 60u);
        EXPECT_EQ(read32(f.gateway.received[i], 4), 0u) << i;
    }
    EXPECT_EQ(f.gateway.received[2].substr(40, 2), be16(6881));
    EXPECT_EQ(f.gateway.received[3].substr(40, 2), be16(6882));
    f.run_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(f.gateway.received.size(), 4u);
}

TEST(natpmp, without_a_default_route_the_client_is_disabled)
{
    boost::asio::io_context ioc;
    session_settings settings;
    recording_callback callback;
    auto client = std::make_shared<natpmp>(ioc, settings, callback, listen_socket_handle());
    ip_interface lo;
    lo.interface_address = make_address("127.0.0.1");
    lo.name = "lo";
    client->start(lo);
    EXPECT_TRUE(callback.logged("failed to find default route for \"lo\" 127.0.0.1"));
    EXPECT_EQ(static_cast<int>(client->add_mapping(portmap_protocol::tcp, 1, {make_address("127.0.0.1"), 1})), -1);
}

TEST(natpmp, a_mapping_never_sent_is_freed_without_traffic)
{
    boost::asio::io_context ioc;
    session_settings settings;
    recording_callback callback;
    auto client = std::make_shared<natpmp>(ioc, settings, callback, listen_socket_handle());
    // Before start nothing can be sent.
    port_mapping_t const m = client->add_mapping(portmap_protocol::tcp, 1, {make_address("127.0.0.1"), 1});
    client->delete_mapping(m);
    EXPECT_EQ(client->add_mapping(portmap_protocol::udp, 2, {make_address("127.0.0.1"), 2}), m);
}

} // namespace
} // namespace quillon::aux
