// The session's port-mapping glue. NAT-PMP/PCP against a gateway the test runs on a loopback
// address: the listen ports mapped at the gateway the settings name, the results as alerts and
// votes, the host's own mappings, and the deletions when NAT-PMP goes off. UPnP against miniupnpd
// as the gateway of a namespace pair the test makes: the same, and the rules gone at close.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "quillon/alert.hpp"
#include "quillon/aux/listen_socket.hpp"
#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/aux/natpmp.hpp"
#include "quillon/aux/single_setting.hpp"
#include "quillon/aux/upnp.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/network_alerts.hpp"
#include "support/fake_portmap_gateway.hpp"
#include "support/miniupnpd_gateway.hpp"
#include "support/network_namespace.hpp"
#include "support/running_session.hpp"

namespace quillon {
namespace {

using aux::session_impl;
using boost::asio::ip::make_address;
using test::be16;
using test::read32;

std::string const mapped_203_0_113_9 = std::string(10, '\0') + std::string("\xff\xff\xcb\x00\x71\x09", 6);

struct seen_alerts
{
    // "<protocol> <mapping> <external port>" per portmap_alert.
    std::vector<std::string> mappings;
    std::vector<portmap_transport> transports;
    std::vector<std::string> log;
    std::vector<address> external;
};

// Runs the gateway's loop and gathers the session's alerts until pred holds or 10 s passed.
template <typename Pred>
bool wait(session& s, boost::asio::io_context& gateway_loop, seen_alerts& seen, Pred pred)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred() && std::chrono::steady_clock::now() < deadline)
    {
        gateway_loop.restart();
        gateway_loop.run_for(std::chrono::milliseconds(10));
        s.wait_for_alert(std::chrono::milliseconds(10));
        for (alert* a : test::pop(s))
        {
            if (auto const* m = dynamic_cast<portmap_alert const*>(a))
            {
                seen.mappings.push_back(std::string(portmap_protocol_name(m->map_protocol)) + " "
                                        + std::to_string(static_cast<int>(m->mapping)) + " "
                                        + std::to_string(m->external_port));
                seen.transports.push_back(m->map_transport);
            }
            else if (auto const* l = dynamic_cast<portmap_log_alert const*>(a))
                seen.log.emplace_back(l->log_message());
            else if (auto const* e = dynamic_cast<external_ip_alert const*>(a))
                seen.external.push_back(e->external_address);
        }
    }
    return pred();
}

settings_pack natpmp_at(char const* gateway)
{
    settings_pack p = test::quiet_settings();
    p.set_bool(settings_pack::enable_natpmp, true);
    p.set_str(settings_pack::natpmp_gateway, gateway);
    return p;
}

TEST(session_portmap, maps_the_listen_ports_at_the_gateway_the_settings_name)
{
    boost::asio::io_context gateway_loop;
    test::fake_gateway gateway(gateway_loop, "127.0.0.41");
    gateway.answer = [](std::string const& request) {
        // A deletion is answered with lifetime 0, as a gateway does.
        return test::pcp_answer(request, 0, read32(request, 4), mapped_203_0_113_9);
    };
    session s(session_params(natpmp_at("127.0.0.41"), {}));
    int const port = s.listen_port();
    seen_alerts seen;
    ASSERT_TRUE(wait(s, gateway_loop, seen, [&] { return seen.mappings.size() >= 2; }));
    EXPECT_EQ(seen.mappings,
              (std::vector<std::string>{"TCP 0 " + std::to_string(port), "UDP 1 " + std::to_string(port)}));
    // The router's word on the external address counts as a vote.
    ASSERT_TRUE(wait(s, gateway_loop, seen, [&] { return !seen.external.empty(); }));
    EXPECT_EQ(seen.external.front(), make_address("203.0.113.9"));
    auto const slots = s.sync_call_ret([](session_impl& impl) {
        auto const& ls = *impl.listen_sockets().front();
        return std::vector<int>{ls.tcp_mappings[0].mapping, ls.tcp_mappings[0].port, ls.udp_mappings[0].mapping,
                                ls.udp_mappings[0].port};
    });
    EXPECT_EQ(slots, (std::vector<int>{0, port, 1, port}));

    // The host's own mapping: one index for the one socket running NAT-PMP.
    std::vector<port_mapping_t> const own = s.add_port_mapping(portmap_protocol::tcp, 7000, 7001);
    ASSERT_EQ(own, std::vector<port_mapping_t>{port_mapping_t{2}});
    ASSERT_TRUE(wait(s, gateway_loop, seen, [&] { return seen.mappings.size() >= 3; }));
    EXPECT_EQ(seen.mappings[2], "TCP 2 7000");
    EXPECT_EQ(gateway.received.back().substr(40, 4), be16(7001) + be16(7000));
    s.delete_port_mapping(own.front());
    ASSERT_TRUE(wait(s, gateway_loop, seen, [&] { return gateway.received.size() >= 4; }));
    EXPECT_EQ(read32(gateway.received[3], 4), 0u);

    // Off: both listen ports are deleted at the gateway and the slots forget them.
    test::apply_now(s, aux::single_setting(settings_pack::enable_natpmp, false));
    ASSERT_TRUE(wait(s, gateway_loop, seen, [&] { return gateway.received.size() >= 6; }));
    for (std::size_t i : {4u, 5u}) EXPECT_EQ(read32(gateway.received[i], 4), 0u) << i;
    EXPECT_EQ(s.sync_call_ret([](session_impl& impl) {
        auto const& ls = *impl.listen_sockets().front();
        return ls.natpmp == nullptr && ls.tcp_mappings[0].mapping == -1 && ls.udp_mappings[0].port == 0;
    }),
              true);
}

TEST(session_portmap, a_gateway_setting_that_does_not_parse_leaves_the_default_route)
{
    boost::asio::io_context unused;
    seen_alerts seen;
    session s(session_params(natpmp_at("not an address"), {}));
    // The test's namespace has no default route: the mapper says so and stops.
    ASSERT_TRUE(wait(s, unused, seen, [&] {
        return std::any_of(seen.log.begin(), seen.log.end(), [](std::string const& line) {
            return line == "failed to find default route for \"lo\" 127.0.0.1";
        });
    })) << ::testing::PrintToString(seen.log);
    EXPECT_TRUE(seen.mappings.empty());
    EXPECT_TRUE(s.add_port_mapping(portmap_protocol::udp, 7000, 7000)
                == std::vector<port_mapping_t>{port_mapping_t{-1}});
}

TEST(session_portmap, only_sockets_with_a_way_out_get_a_mapper_and_stale_results_change_no_port)
{
    boost::asio::io_context gateway_loop;
    test::fake_gateway gateway(gateway_loop, "127.0.0.42");
    gateway.answer = [](std::string const& request) { return test::pcp_answer(request, 0, 3600, mapped_203_0_113_9); };
    settings_pack p = natpmp_at("127.0.0.42");
    // A loopback IPv6 socket has no gateway to map at.
    p.set_str(settings_pack::listen_interfaces, "127.0.0.1:0,[::1]:0");
    session s(session_params(p, {}));
    seen_alerts seen;
    ASSERT_TRUE(wait(s, gateway_loop, seen, [&] { return seen.mappings.size() >= 2; }));
    auto const mappers = s.sync_call_ret([](session_impl& impl) {
        std::vector<bool> running;
        for (auto const& ls : impl.listen_sockets()) running.push_back(ls->natpmp != nullptr);
        return running;
    });
    EXPECT_EQ(mappers.size(), 2u);
    EXPECT_EQ(std::count(mappers.begin(), mappers.end(), true), 1);

    // A result for an index the socket does not hold (one remapped meanwhile) changes no port.
    int const port = s.listen_port();
    auto const tcp_port = s.sync_call_ret([](session_impl& impl) {
        auto const& ls = *std::find_if(impl.listen_sockets().begin(), impl.listen_sockets().end(),
                                       [](auto const& l) { return l->natpmp != nullptr; });
        impl.on_port_mapping(port_mapping_t{7}, address(), 9999, portmap_protocol::tcp, error_code(),
                             portmap_transport::natpmp, aux::listen_socket_handle(ls));
        return ls->tcp_mappings[0].port;
    });
    EXPECT_EQ(tcp_port, port);
}

TEST(session_portmap, the_hosts_own_mapping_takes_upnp_then_natpmp_indices_socket_by_socket)
{
    std::optional<std::string> const result = test::run_on_private_link([] {
        // A NAT-PMP gateway that hears and never answers, so that no port-unreachable stops a mapper.
        boost::asio::io_context unused;
        boost::asio::ip::udp::socket const silent(
            unused, boost::asio::ip::udp::endpoint(make_address(test::private_link_gateway), 5351));
        ASSERT_TRUE(test::change_address("client0", "10.77.0.3", 24, true));
        ASSERT_TRUE(test::change_address("client0", "10.77.0.4", 24, true));
        settings_pack p = test::quiet_settings();
        p.set_bool(settings_pack::enable_upnp, true);
        p.set_bool(settings_pack::enable_natpmp, true);
        p.set_str(settings_pack::natpmp_gateway, test::private_link_gateway);
        // The third socket only reaches its own network: it gets no mapper.
        p.set_str(settings_pack::listen_interfaces,
                  std::string(test::private_link_client) + ":0,10.77.0.3:0,10.77.0.4:0l");
        session s(session_params(p, {}));
        // Each mapper holds its socket's two listen ports; one more on the first socket's UPnP
        // mapper and on the second's NAT-PMP mapper makes each index tell which mapper gave it.
        std::string const mappers = s.sync_call_ret([](session_impl& impl) {
            std::string running;
            std::vector<aux::listen_socket_t*> mapped;
            for (auto const& ls : impl.listen_sockets())
            {
                running += ls->local_endpoint.address().to_string() + (ls->upnp ? " upnp" : "")
                           + (ls->natpmp ? " natpmp" : "") + "\n";
                if (ls->upnp && ls->natpmp) mapped.push_back(ls.get());
            }
            if (mapped.size() != 2) return running;
            mapped[0]->upnp->add_mapping(portmap_protocol::udp, 9000, {mapped[0]->local_endpoint.address(), 9000});
            mapped[1]->natpmp->add_mapping(portmap_protocol::udp, 9000, {mapped[1]->local_endpoint.address(), 9000});
            return running;
        });
        EXPECT_NE(mappers.find("10.77.0.1 upnp natpmp\n"), std::string::npos) << mappers;
        EXPECT_NE(mappers.find("10.77.0.3 upnp natpmp\n"), std::string::npos) << mappers;
        EXPECT_NE(mappers.find("10.77.0.4\n"), std::string::npos) << mappers;
        EXPECT_EQ(
            s.add_port_mapping(portmap_protocol::tcp, 7000, 7001),
            (std::vector<port_mapping_t>{port_mapping_t{3}, port_mapping_t{2}, port_mapping_t{2}, port_mapping_t{3}}));
    });
    if (!result) GTEST_SKIP() << "no network namespace can be made here";
    EXPECT_EQ(*result, "");
}

TEST(session_portmap, an_ipv6_external_address_from_the_gateway_counts_as_a_vote)
{
    settings_pack p = test::quiet_settings();
    p.set_str(settings_pack::listen_interfaces, "[::1]:0");
    session s(session_params(p, {}));
    seen_alerts seen;
    boost::asio::io_context unused;
    s.sync_call([](session_impl& impl) {
        ASSERT_FALSE(impl.listen_sockets().empty());
        impl.on_port_mapping(port_mapping_t{0}, make_address("2001:db8::9"), 6881, portmap_protocol::tcp, error_code(),
                             portmap_transport::natpmp, aux::listen_socket_handle(impl.listen_sockets().front()));
    });
    ASSERT_TRUE(wait(s, unused, seen, [&] { return !seen.external.empty(); }));
    EXPECT_EQ(seen.external.front(), make_address("2001:db8::9"));
}

// The listen ports, then a mapping of the host's own, through miniupnpd; UPnP switched off and on
// again; all gone once the session closes.
std::string map_the_listen_ports_through_miniupnpd(std::filesystem::path const& folder, uid_t uid, gid_t gid)
{
    if (!test::become_namespace_root(uid, gid)) return "skip: no root of the namespace to run miniupnpd as";
    test::miniupnpd_gateway gateway(folder);
    if (std::string const failed = gateway.start(); !failed.empty()) return failed;

    settings_pack p = test::quiet_settings();
    p.set_bool(settings_pack::enable_upnp, true);
    // UPnP searches over IPv4 only: the loopback IPv6 socket gets no mapper.
    p.set_str(settings_pack::listen_interfaces, std::string(test::miniupnpd_client_address) + ":0,[::1]:0");
    boost::asio::io_context unused;
    seen_alerts seen;
    std::string const wan = test::miniupnpd_wan_address;
    std::string rules;
    {
        session s(session_params(p, {}));
        std::string const port = std::to_string(s.listen_port());
        // A fresh veth takes a moment to carry traffic, which the repeated searches cover.
        if (!wait(s, unused, seen, [&] { return seen.mappings.size() >= 2 && !seen.external.empty(); }))
        {
            if (gateway.stopped()) return "skip: miniupnpd did not run:\n" + gateway.log();
            return "no mappings through miniupnpd:\n" + ::testing::PrintToString(seen.mappings)
                   + ::testing::PrintToString(seen.log) + gateway.log();
        }
        if (seen.mappings != std::vector<std::string>{"TCP 0 " + port, "UDP 1 " + port}
            || seen.transports != std::vector<portmap_transport>(2, portmap_transport::upnp))
            return "unexpected mappings: " + ::testing::PrintToString(seen.mappings);
        if (seen.external.front() != make_address(wan))
            return "the vote was not the gateway's external address: " + seen.external.front().to_string();
        auto const mappers = s.sync_call_ret([](session_impl& impl) {
            std::string running;
            for (auto const& ls : impl.listen_sockets())
                running += ls->local_endpoint.address().to_string() + (ls->upnp ? " upnp\n" : " none\n");
            return running;
        });
        if (mappers != std::string(test::miniupnpd_client_address) + " upnp\n::1 none\n")
            return "unexpected mappers:\n" + mappers;
        if (gateway.rules().find("dport " + port) == std::string::npos)
            return "no rule for the listen port at the gateway:\n" + gateway.rules();

        // The host's own mapping: one index, from the one socket running UPnP.
        std::vector<port_mapping_t> const own = s.add_port_mapping(portmap_protocol::tcp, 7000, 7001);
        if (own != std::vector<port_mapping_t>{port_mapping_t{2}})
            return "add_port_mapping gave " + ::testing::PrintToString(own);
        if (!wait(s, unused, seen, [&] { return seen.mappings.size() >= 3; }) || seen.mappings[2] != "TCP 2 7000")
            return "the own mapping was not reported: " + ::testing::PrintToString(seen.mappings);
        if (gateway.rules().find("dport 7000") == std::string::npos)
            return "no rule for the own mapping:\n" + gateway.rules();
        s.delete_port_mapping(own.front());
        bool deleted = false;
        for (int i = 0; i < 200 && !deleted; ++i)
        {
            ::usleep(50'000);
            deleted = gateway.rules().find("dport 7000") == std::string::npos;
        }
        if (!deleted) return "the own mapping stayed:\n" + gateway.rules();

        // Off: the listen ports' rules go and the socket forgets its UPnP indices; on again maps anew.
        test::apply_now(s, aux::single_setting(settings_pack::enable_upnp, false));
        bool const forgotten = s.sync_call_ret([](session_impl& impl) {
            auto const& ls = *impl.listen_sockets().front();
            return ls.upnp == nullptr && ls.tcp_mappings[1].mapping == -1 && ls.udp_mappings[1].port == 0;
        });
        if (!forgotten) return "UPnP off left the mapper or its indices";
        for (int i = 0; i < 200 && gateway.rules().find("dport " + port) != std::string::npos; ++i) ::usleep(50'000);
        if (gateway.rules().find("dport " + port) != std::string::npos)
            return "UPnP off left the listen ports' rules:\n" + gateway.rules();
        test::apply_now(s, aux::single_setting(settings_pack::enable_upnp, true));
        auto const mapped_twice = [&] {
            return std::count(seen.mappings.begin(), seen.mappings.end(), "TCP 0 " + port) == 2
                   && std::count(seen.mappings.begin(), seen.mappings.end(), "UDP 1 " + port) == 2;
        };
        if (!wait(s, unused, seen, mapped_twice))
            return "UPnP on again did not map anew: " + ::testing::PrintToString(seen.mappings);
        rules = port;
    }
    // Closing the session deleted the listen ports' rules at the gateway.
    for (int i = 0; i < 200 && gateway.rules().find("dport " + rules) != std::string::npos; ++i) ::usleep(50'000);
    if (gateway.rules().find("dport " + rules) != std::string::npos)
        return "the listen ports' rules stayed after close:\n" + gateway.rules();
    return "";
}

TEST(session_portmap, maps_the_listen_ports_through_miniupnpd_and_deletes_them_on_close)
{
    test::expect_at_miniupnpd("port=0\nenable_natpmp=no\nenable_upnp=yes\n", map_the_listen_ports_through_miniupnpd);
}

// A lease of four seconds: the listen ports are asked for again three seconds after each grant.
std::string renew_the_listen_ports_at_miniupnpd(std::filesystem::path const& folder, uid_t uid, gid_t gid)
{
    if (!test::become_namespace_root(uid, gid)) return "skip: no root of the namespace to run miniupnpd as";
    test::miniupnpd_gateway gateway(folder);
    if (std::string const failed = gateway.start(); !failed.empty()) return failed;

    settings_pack p = test::quiet_settings();
    p.set_bool(settings_pack::enable_upnp, true);
    p.set_int(settings_pack::upnp_lease_duration, 4);
    p.set_str(settings_pack::listen_interfaces, std::string(test::miniupnpd_client_address) + ":0");
    boost::asio::io_context unused;
    seen_alerts seen;
    auto const started = std::chrono::steady_clock::now();
    session s(session_params(p, {}));
    std::string const port = std::to_string(s.listen_port());
    auto const granted = [&](int times) {
        return std::count(seen.mappings.begin(), seen.mappings.end(), "TCP 0 " + port) >= times
               && std::count(seen.mappings.begin(), seen.mappings.end(), "UDP 1 " + port) >= times;
    };
    if (!wait(s, unused, seen, [&] { return granted(1); }))
    {
        if (gateway.stopped()) return "skip: miniupnpd did not run:\n" + gateway.log();
        return "no mappings through miniupnpd:\n" + ::testing::PrintToString(seen.mappings) + gateway.log();
    }
    if (!wait(s, unused, seen, [&] { return granted(2); }))
        return "never renewed: " + ::testing::PrintToString(seen.mappings) + gateway.log();
    // Not before three quarters of the lease, counted from before the first grant.
    if (std::chrono::steady_clock::now() - started < std::chrono::seconds(3))
        return "renewed too early: " + ::testing::PrintToString(seen.mappings);
    if (gateway.rules().find("dport " + port) == std::string::npos)
        return "the renewed mapping is not at the gateway:\n" + gateway.rules();
    return "";
}

TEST(session_portmap, renews_the_listen_ports_at_miniupnpd_before_the_lease_ends)
{
    test::expect_at_miniupnpd("port=0\nenable_natpmp=no\nenable_upnp=yes\n", renew_the_listen_ports_at_miniupnpd);
}

} // namespace
} // namespace quillon
