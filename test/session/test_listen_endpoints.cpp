// Expanding listen interface items over an interface list the test makes up.
#include "quillon/aux/listen_endpoints.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace quillon::aux {
namespace {

using boost::asio::ip::make_address;
namespace lf = listen_socket_flags;

// Builds one address entry of the test machine. Calls that leave out the last two arguments get an
// interface that is up, so a row states flags and state only when it departs from that. The
// strings must parse as addresses, since make_address throws on anything else.
ip_interface iface(char const* name, char const* addr, char const* mask, std::uint32_t flags = if_flags::up,
                   if_state state = if_state::up)
{
    ip_interface i;
    i.name = name;
    i.interface_address = make_address(addr);
    i.netmask = make_address(mask);
    i.preferred = true;
    i.flags = flags;
    i.state = state;
    return i;
}

std::vector<ip_interface> const machine = {
    iface("lo", "127.0.0.1", "255.0.0.0", if_flags::up | if_flags::loopback),
    iface("eth0", "192.168.1.5", "255.255.255.0"),
    iface("eth0", "fe80::1", "ffff:ffff:ffff:ffff::"),
    iface("eth0", "2001:db8::5", "ffff:ffff:ffff:ffff::"),
    iface("wlan0", "10.0.0.7", "255.0.0.0", 0, if_state::down),
};

// Runs the three expansion steps in order over one shared vector: every item is first turned into
// endpoints, then wildcards are replaced using the interfaces and routes, then devices are
// handled. As all items are in the vector before wildcards are expanded, an address listed
// explicitly can suppress its duplicate.
std::vector<listen_endpoint> endpoints(std::vector<listen_interface_entry> const& items,
                                       std::vector<ip_route> const& routes = {})
{
    std::vector<listen_endpoint> eps;
    for (auto const& i : items) interface_to_endpoints(i, lf::accept_incoming, machine, eps);
    expand_unspecified_address(machine, routes, eps);
    expand_devices(machine, eps);
    return eps;
}

struct expected
{
    char const* addr;
    int port;
    char const* device;
    std::uint8_t flags;
};

// Compares position by position, so order matters as well as content. The size is asserted first
// because the loop indexes eps by the length of want.
void expect_endpoints(std::vector<listen_endpoint> const& eps, std::vector<expected> const& want)
{
    ASSERT_EQ(eps.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(eps[i].addr, make_address(want[i].addr));
        EXPECT_EQ(eps[i].port, want[i].port);
        EXPECT_EQ(eps[i].device, want[i].device);
        EXPECT_EQ(eps[i].flags, want[i].flags);
    }
}

TEST(listen_endpoints, an_address_literal_is_one_endpoint_with_its_interface)
{
    // The third field of an item asks for ssl and the fourth marks it local; the next test sets
    // them the other way round and gets local_network.
    auto const eps = endpoints({{"192.168.1.5", 6881, true, false}});
    expect_endpoints(eps, {{"192.168.1.5", 6881, "eth0", lf::accept_incoming}});
    EXPECT_EQ(eps[0].ssl, transport::ssl);
    EXPECT_EQ(eps[0].netmask, make_address("255.255.255.0"));
}

TEST(listen_endpoints, an_address_on_no_interface_gets_an_all_zero_mask)
{
    auto const eps = endpoints({{"203.0.113.1", 1, false, true}});
    expect_endpoints(eps, {{"203.0.113.1", 1, "", lf::accept_incoming | lf::local_network}});
    EXPECT_EQ(eps[0].netmask, make_address("0.0.0.0"));
}

TEST(listen_endpoints, a_device_name_expands_to_its_addresses)
{
    expect_endpoints(endpoints({{"eth0", 7000, false, false}}),
                     {{"192.168.1.5", 7000, "eth0", lf::accept_incoming | lf::expanded_ip},
                      {"fe80::1", 7000, "eth0", lf::accept_incoming | lf::expanded_ip | lf::local_network},
                      {"2001:db8::5", 7000, "eth0", lf::accept_incoming | lf::expanded_ip}});
    // No entry of the machine is called eth9, and an unknown device name yields no endpoints
    // instead of an error.
    EXPECT_TRUE(endpoints({{"eth9", 7000, false, false}}).empty());
}

TEST(listen_endpoints, unspecified_addresses_expand_over_up_interfaces_of_their_family)
{
    std::uint8_t const expanded = lf::accept_incoming | lf::expanded_ip;
    expect_endpoints(endpoints({{"0.0.0.0", 6881, false, false}, {"::", 6881, false, false}}),
                     {{"127.0.0.1", 6881, "lo", expanded | lf::local_network},
                      {"192.168.1.5", 6881, "eth0", expanded},
                      {"fe80::1", 6881, "eth0", expanded | lf::local_network},
                      {"2001:db8::5", 6881, "eth0", expanded}});
}

TEST(listen_endpoints, an_address_listed_already_is_not_added_again)
{
    auto const eps = endpoints({{"192.168.1.5", 6881, false, false}, {"0.0.0.0", 6881, false, false}});
    expect_endpoints(eps, {{"192.168.1.5", 6881, "eth0", lf::accept_incoming},
                           {"127.0.0.1", 6881, "lo", lf::accept_incoming | lf::expanded_ip | lf::local_network}});
}

TEST(listen_endpoints, a_private_address_without_its_own_internet_route_is_local)
{
    std::vector<ip_route> const routes = {
        {.destination = make_address("0.0.0.0"), .gateway = make_address("10.0.0.1"), .name = "wlan0"}};
    auto const eps = endpoints({{"0.0.0.0", 1, false, false}}, routes);
    ASSERT_EQ(eps.size(), 2u);
    EXPECT_TRUE(eps[1].flags & lf::local_network);

    // With the default route on eth0 itself the same endpoint is no longer marked local.
    std::vector<ip_route> const own = {
        {.destination = make_address("0.0.0.0"), .gateway = make_address("192.168.1.1"), .name = "eth0"}};
    EXPECT_FALSE(endpoints({{"0.0.0.0", 1, false, false}}, own)[1].flags & lf::local_network);
}

} // namespace
} // namespace quillon::aux
