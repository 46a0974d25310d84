// Interfaces and routes: reading the kernel's dumps, the route tests, and a real machine made of
// links inside a network namespace the test makes for itself.
#include "quillon/aux/enum_net.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <linux/if.h>
#include <linux/if_addr.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "quillon/aux/netlink_records.hpp"
#include "support/child_process.hpp"
#include "support/netlink_dumps.hpp"
#include "support/network_namespace.hpp"

namespace quillon::aux {
namespace {

using boost::asio::ip::make_address;
using test::address_message;
using test::link_message;
using test::netlink_request;
using test::route_message;

// Three link messages back to back, laid out as a kernel dump, shared by several tests below.
// Those tests rely on the indexes 1, 2 and 3 for lo, eth0 and ppp0, on this order, and on the MTUs
// 1500 and 1492, so a change here shifts their expected values.
std::string const links_dump = link_message(1, "lo", IFF_UP | IFF_LOOPBACK, IF_OPER_UNKNOWN, 65536)
                               + link_message(2, "eth0", IFF_UP | IFF_MULTICAST, IF_OPER_UP, 1500)
                               + link_message(3, "ppp0", IFF_UP | IFF_POINTOPOINT, IF_OPER_DORMANT, 1492);

// Links come out in dump order, which is why links[1] is eth0 and links[2] is ppp0. The second
// half follows the operational state one step further, through the link table and into an
// interface record.
TEST(enum_net, links_give_names_flags_states_and_mtus)
{
    auto const links = links_from_dump(links_dump);
    // An assertion rather than an expectation, because the next lines index into the vector and
    // would read past its end if links were missing.
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[1].index, 2);
    EXPECT_EQ(links[1].name, "eth0");
    EXPECT_EQ(links[2].mtu, 1492);

    // The kernel's operational states, numbered as in RFC 2863.
    struct
    {
        // The raw byte as the kernel sends it. The last row uses 42, which matches none of the
        // named states, to show that a number outside the table becomes unknown instead of being
        // passed through.
        std::uint8_t kernel;
        if_state state;
    } const states[] = {
        {IF_OPER_UP, if_state::up},
        {IF_OPER_DORMANT, if_state::dormant},
        {IF_OPER_LOWERLAYERDOWN, if_state::lower_layer_down},
        {IF_OPER_DOWN, if_state::down},
        {IF_OPER_NOTPRESENT, if_state::not_present},
        {IF_OPER_TESTING, if_state::testing},
        {IF_OPER_UNKNOWN, if_state::unknown},
        {42, if_state::unknown},
    };
    for (auto const& s : states)
    {
        // A state sits on the link, but an interface record exists only where there is an address.
        // Each round therefore builds a link with index 7 and an address with index 7, and the
        // shared index joins the two.
        std::string const link = link_message(7, "x", IFF_UP, s.kernel);
        auto const ifs = interfaces_from_dump(address_message(7, "10.0.0.1", 8), links_from_dump(link));
        ASSERT_EQ(ifs.size(), 1u);
        // The cast makes a failure print the state as a number, since a std::uint8_t would be
        // streamed as a character.
        EXPECT_EQ(ifs[0].state, s.state) << int(s.kernel);
    }
}

// The scope as a number: the address's own text would name this machine's interface of that index.
std::string text_of(address const& a)
{
    // IPv4 addresses and IPv6 addresses without a scope need no special treatment, so their own
    // text is used.
    if (!a.is_v6() || a.to_v6().scope_id() == 0) return a.to_string();
    // Rebuilding the address from its bytes alone drops the scope, and the number is then appended
    // by hand. For fe80::1 on link 2 this gives "fe80::1%2" on any machine, whatever its interface
    // 2 is called.
    return address_v6(a.to_v6().to_bytes()).to_string() + "%" + std::to_string(a.to_v6().scope_id());
}

// Nine address messages go in and eight records come out, because index 9 belongs to no link in
// the table. The records are grouped by the order of the links, and within one link they keep the
// order of the dump, so lo comes first although its addresses arrive third and last.
TEST(enum_net, one_record_per_address_in_link_order)
{
    auto const links = links_from_dump(links_dump);
    // The kernel lists IPv4 addresses of every link before the IPv6 ones.
    std::string const dump =
        address_message(2, "192.168.1.5", 20) + address_message(3, "10.64.0.1", 32, 0, "10.64.0.2")
        + address_message(1, "127.0.0.1", 8) + address_message(9, "10.1.1.1", 8) + address_message(2, "fe80::1", 64)
        + address_message(2, "2001:db8::5", 64, IFA_F_DEPRECATED)
        + address_message(2, "2001:db8::6", 64, IFA_F_TENTATIVE)
        + address_message(2, "2001:db8::7", 64, IFA_F_DADFAILED) + address_message(1, "::1", 128, IFA_F_PERMANENT);
    auto const ifs = interfaces_from_dump(dump, links);
    // Each record is flattened to one line of text, so that a single comparison checks order,
    // name, address, mask and preference, and a failure prints the whole list. Deprecated,
    // tentative and failed addresses all have to end in "not preferred".
    std::vector<std::string> seen;
    for (auto const& i : ifs)
        seen.push_back(i.name + " " + text_of(i.interface_address) + "/" + i.netmask.to_string()
                       + (i.preferred ? "" : " not preferred"));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "lo 127.0.0.1/255.0.0.0",
                        "lo ::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                        "eth0 192.168.1.5/255.255.240.0",
                        "eth0 fe80::1%2/ffff:ffff:ffff:ffff::",
                        "eth0 2001:db8::5/ffff:ffff:ffff:ffff:: not preferred",
                        "eth0 2001:db8::6/ffff:ffff:ffff:ffff:: not preferred",
                        "eth0 2001:db8::7/ffff:ffff:ffff:ffff:: not preferred",
                        // A point-to-point link's own address is the local one, not the peer's.
                        "ppp0 10.64.0.2/255.255.255.255",
                    }));
    // Flags and state are copied from the link that an address belongs to. In the order checked
    // above, ifs[0] is lo's IPv4 record, ifs[2] is eth0's, and the last one is ppp0's.
    EXPECT_EQ(ifs[0].flags, if_flags::up | if_flags::loopback);
    EXPECT_EQ(ifs[0].state, if_state::unknown);
    EXPECT_EQ(ifs[2].flags, if_flags::up | if_flags::multicast);
    // With only a link name to go by, the friendly name repeats it and the description stays
    // empty.
    EXPECT_EQ(ifs[2].friendly_name, "eth0");
    EXPECT_TRUE(ifs[2].description.empty());
    EXPECT_EQ(ifs.back().flags, if_flags::up | if_flags::point_to_point);
}

// Six route messages give four routes. The one of type RTN_LOCAL and the one with index 0, which
// matches no link, are left out, so routes[2] is the fifth message and routes[3] the sixth.
TEST(enum_net, routes_of_both_families_with_their_devices)
{
    auto const links = links_from_dump(links_dump);
    // Fields not named in an initializer keep the helper's defaults, and each message leaves out
    // something on purpose: a default route has no destination, a subnet route no gateway.
    std::string const dump = route_message({.gateway = "192.168.1.1", .source = "192.168.1.5", .index = 2})
                             + route_message({.destination = "192.168.0.0", .prefix = 20, .index = 2})
                             + route_message({.destination = "127.0.0.0", .prefix = 8, .index = 1, .type = RTN_LOCAL})
                             + route_message({.gateway = "10.0.0.1", .index = 0})
                             + route_message({.gateway = "fe80::1", .index = 2, .v6 = true})
                             + route_message({.destination = "2001:db8::", .prefix = 64, .index = 3, .v6 = true});
    auto const routes = routes_from_dump(dump, links);
    ASSERT_EQ(routes.size(), 4u);
    // A route message without a destination is a default route. It has to read as the unspecified
    // address of its family with an all-zero netmask, not as a route to be skipped.
    EXPECT_EQ(routes[0].destination, make_address("0.0.0.0"));
    EXPECT_EQ(routes[0].netmask, make_address("0.0.0.0"));
    EXPECT_EQ(routes[0].gateway, make_address("192.168.1.1"));
    EXPECT_EQ(routes[0].preferred_source, make_address("192.168.1.5"));
    EXPECT_EQ(routes[0].name, "eth0");
    // None of these messages sets an MTU, so the value comes from the route's link: 1500 for eth0
    // here and 1492 for ppp0 in the last check.
    EXPECT_EQ(routes[0].mtu, 1500);
    EXPECT_EQ(routes[1].netmask, make_address("255.255.240.0"));
    // A subnet route has no next hop, which shows as an unspecified gateway.
    EXPECT_TRUE(routes[1].gateway.is_unspecified());
    // A link-local next hop is only meaningful on the route's own link.
    EXPECT_EQ(routes[2].gateway, make_address("fe80::1%2"));
    EXPECT_EQ(routes[2].destination, make_address("::"));
    // The prefix of 64 bits fills the first four of the eight groups of an IPv6 mask.
    EXPECT_EQ(routes[3].netmask, make_address("ffff:ffff:ffff:ffff::"));
    EXPECT_EQ(routes[3].name, "ppp0");
    EXPECT_EQ(routes[3].mtu, 1492);
}

// Thousands of links, their indexes out of order and one named twice: the first link of an index
// names its records, the last link of the dump as well as the first.
TEST(enum_net, records_of_the_last_of_many_links_are_named_by_their_link)
{
    // Link number i gets index 3 * i and MTU 1000 + i, and the loop counts down. The dump
    // therefore starts with link3000 at index 9000 and reaches link1 at index 3 near its end.
    // Indexes that are not multiples of three stay free.
    int const n = 3000;
    std::string links_text;
    for (int i = n; i >= 1; --i)
        links_text += link_message(3 * i, ("link" + std::to_string(i)).c_str(), IFF_UP, IF_OPER_UP, 1000 + i);
    // A second link with index 3, the same as link1. Its name and its MTU of 9000 differ from
    // link1's, so the checks below can tell which of the two a record was joined to.
    links_text += link_message(3, "again", IFF_UP, IF_OPER_UP, 9000);
    auto const links = links_from_dump(links_text);
    // The duplicate is kept in the link list itself, hence one more than n. Only the lookup by
    // index has to settle on the first.
    ASSERT_EQ(links.size(), std::size_t(n) + 1);

    // One address for the last distinct link, one for an index nobody has, and one for the first
    // link of the dump. They are listed in the opposite order to the links, so the result shows
    // whether records were reordered.
    std::string const addresses =
        address_message(3, "10.0.0.1", 8) + address_message(4, "10.0.0.3", 8) + address_message(3 * n, "10.0.0.2", 8);
    std::vector<std::string> seen;
    for (auto const& i : interfaces_from_dump(addresses, links))
        seen.push_back(i.name + " " + text_of(i.interface_address));
    // In link order; index 4 names no link.
    EXPECT_EQ(seen, (std::vector<std::string>{"link3000 10.0.0.2", "link1 10.0.0.1"}));

    // The same three indexes as for the addresses. Routes keep the order of their own dump, unlike
    // interfaces, so link1 comes before link3000 in the checks that follow.
    std::string const routes_text = route_message({.gateway = "10.0.0.9", .index = 3})
                                    + route_message({.gateway = "10.0.0.8", .index = 4})
                                    + route_message({.gateway = "10.0.0.7", .index = 3 * n});
    auto const routes = routes_from_dump(routes_text, links);
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].name, "link1");
    // 1000 + 1 from link1. A lookup that let the later duplicate win would give 9000 here.
    EXPECT_EQ(routes[0].mtu, 1001);
    EXPECT_EQ(routes[1].name, "link3000");
    EXPECT_EQ(routes[1].mtu, 4000);
}

// Reading stops at a message that cannot be trusted to be whole, and what was read before it
// stays. Most rows put a good link in front of the damage and expect exactly that one link back.
TEST(enum_net, malformed_dumps_give_what_was_whole)
{
    std::string const eth0 = link_message(2, "eth0", IFF_UP, IF_OPER_UP);
    // The message's length is its first field, so raising the first byte makes the header claim
    // more bytes than the string holds. The content is otherwise intact, which leaves the length
    // as the sole reason to refuse it.
    std::string const cut_length = [&] {
        std::string m = link_message(4, "cut", IFF_UP, IF_OPER_UP);
        m[0] = char(m[0] + 8);
        return m;
    }();
    // One damaged dump with the number of links that should survive it. The name is printed when a
    // row fails, since the dump itself is binary.
    struct row
    {
        char const* name;
        std::string dump;
        std::size_t links;
    } const rows[] = {
        {"empty", "", 0},
        {"a link", eth0, 1},
        {"header cut short", eth0 + eth0.substr(0, 12), 1},
        {"body shorter than its header", eth0 + netlink_request(RTM_NEWLINK, 0, std::uint32_t(0)).bytes(), 1},
        {"length past the end", eth0 + cut_length, 1},
        {"after the end marker", netlink_request(NLMSG_DONE, 0, std::uint32_t(0)).bytes() + eth0, 0},
        {"an attribute longer than its message",
         [&] {
             std::string m = eth0;
             // The offset skips the message header and the ifinfomsg body and lands on the length
             // of the first attribute. With 200 there, the attribute claims to run past the end of
             // its message. The link is still expected to count, because its fixed part is whole.
             m[NLMSG_LENGTH(sizeof(ifinfomsg))] = char(200);
             return m;
         }(),
         1},
    };
    // For instance, "header cut short" appends 12 bytes of a second message, fewer than the 16 a
    // netlink header takes, and still yields the first link.
    for (row const& r : rows) EXPECT_EQ(links_from_dump(r.dump).size(), r.links) << r.name;

    // An address or route that does not fit its family is left out.
    auto const links = links_from_dump(eth0);
    // An IPv4 prefix can be at most 32 bits, so 33 here and 40 in the route below are impossible.
    // Both messages name index 2, which is in the table, so a missing link is not what removes
    // them.
    EXPECT_TRUE(interfaces_from_dump(address_message(2, "10.0.0.1", 33), links).empty());
    EXPECT_TRUE(routes_from_dump(route_message({.destination = "10.0.0.0", .prefix = 40, .index = 2}), links).empty());
}

// Builds an interface with just the name and the address set, enough for the default route lookup
// below. An invalid address text makes make_address throw.
ip_interface interface_on(char const* name, char const* addr)
{
    ip_interface i;
    i.name = name;
    i.interface_address = make_address(addr);
    return i;
}

// To be chosen, a route must be on the interface's device, be a default route of the same family,
// have a gateway, and not prefer a source address other than the interface's own. The table holds
// near misses for each of these conditions.
TEST(enum_net, default_route_of_an_interface)
{
    std::vector<ip_route> const routes = {
        {.destination = make_address("0.0.0.0"), .name = "eth0"},
        {.destination = make_address("::"), .gateway = make_address("2001:db8::1"), .name = "eth0"},
        {.destination = make_address("0.0.0.0"), .gateway = make_address("10.0.0.1"), .name = "wlan0"},
        {.destination = make_address("10.0.0.0"), .gateway = make_address("192.168.1.2"), .name = "eth0"},
        {.destination = make_address("0.0.0.0"),
         .gateway = make_address("192.168.1.9"),
         .preferred_source = make_address("192.168.1.99"),
         .name = "eth0"},
        {.destination = make_address("0.0.0.0"),
         .gateway = make_address("192.168.1.1"),
         .preferred_source = make_address("192.168.1.5"),
         .name = "eth0"},
        {.destination = make_address("::"), .gateway = make_address("fe80::1"), .name = "eth1"},
    };
    struct
    {
        char const* device;
        char const* own;
        // Empty when no route fits, which the test compares directly with the function's optional
        // result.
        std::optional<address> gateway;
    } const rows[] = {
        {"eth0", "192.168.1.5", make_address("192.168.1.1")},
        {"eth0", "2001:db8::5", make_address("2001:db8::1")},
        {"wlan0", "10.0.0.7", make_address("10.0.0.1")},
        {"eth2", "10.0.0.7", std::nullopt},
        // A local IPv6 interface has no default route even where one matches.
        {"eth1", "fe80::5", std::nullopt},
    };
    for (auto const& r : rows)
        EXPECT_EQ(get_default_route(interface_on(r.device, r.own), routes), r.gateway) << r.device << " " << r.own;
}

TEST(enum_net, internet_routes)
{
    std::vector<ip_route> const routes = {{.destination = make_address("10.0.0.0"), .name = "eth1"},
                                          {.destination = make_address("::"), .name = "eth0"},
                                          {.destination = make_address("192.168.0.0"), .name = "eth2"},
                                          {.destination = make_address("2001:db8::"), .name = "eth3"}};
    EXPECT_TRUE(has_any_internet_route(routes));
    EXPECT_TRUE(has_internet_route("eth0", AF_INET6, routes));
    // The only default route here is the IPv6 one, and it says nothing about IPv4 on the same
    // device.
    EXPECT_FALSE(has_internet_route("eth0", AF_INET, routes));
    EXPECT_FALSE(has_internet_route("eth1", AF_INET, routes));
    EXPECT_FALSE(has_internet_route("eth2", AF_INET, routes));
    EXPECT_TRUE(has_internet_route("eth3", AF_INET6, routes));
    // Device names have to match in full: "eth" is a prefix of every name in the table and still
    // finds nothing.
    EXPECT_FALSE(has_internet_route("eth", AF_INET6, routes));
    // The span covers the first route alone, the private one on eth1, so the answer turns from
    // true to false.
    EXPECT_FALSE(has_any_internet_route(std::span<ip_route const>(routes.data(), 1)));
}

TEST(enum_net, the_machine_lists_its_loopback_interface)
{
    boost::asio::io_context ioc;
    error_code ec;
    auto const ifs = list_interfaces(ioc, ec);
    ASSERT_FALSE(ec) << ec.message();
    // Searches by address rather than by name, so nothing is assumed about what the interface is
    // called.
    auto const lo = std::find_if(
        ifs.begin(), ifs.end(), [](ip_interface const& i) { return i.interface_address == make_address("127.0.0.1"); });
    ASSERT_NE(lo, ifs.end());
    EXPECT_EQ(lo->netmask, make_address("255.0.0.0"));
    EXPECT_TRUE(lo->flags & if_flags::loopback);
    EXPECT_TRUE(lo->flags & if_flags::up);
    EXPECT_TRUE(lo->preferred);
    EXPECT_FALSE(lo->name.empty());
}

// Runs in a child allowed no new descriptor, so that the route socket cannot be opened.
std::string list_without_descriptors()
{
    boost::asio::io_context ioc;
    // Zero as both soft and hard limit. Descriptors already open go on working, but opening
    // another one fails with the "too many open files" error. The limit holds for the whole
    // process, which is why this needs a child.
    rlimit const none{0, 0};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return "setrlimit failed";
    error_code ec;
    // Both halves matter: the list must be empty and the error must be the one from opening the
    // socket, passed on unchanged.
    if (!list_interfaces(ioc, ec).empty() || ec != boost::system::errc::too_many_files_open)
        return "list_interfaces: " + ec.message();
    if (!list_routes(ioc, ec).empty() || ec != boost::system::errc::too_many_files_open)
        return "list_routes: " + ec.message();
    return "";
}

TEST(enum_net, a_failing_dump_gives_an_empty_list_and_the_error)
{
    // The child's text comes back as the result, and an empty string means that all its checks
    // held.
    EXPECT_EQ(test::run_in_child(list_without_descriptors), "");
}

// Runs in the child, inside its own namespaces: two veth pairs, one end of each under a bridge, an
// extra address on lo, and default routes of both families. What went wrong, or "".
std::string list_a_made_machine()
{
    // In a new network namespace even the loopback interface starts out down.
    if (!test::set_link_up("lo")) return "lo would not come up";
    // The bridge has to exist before the veth ends can be put under it in the step below.
    if (!test::add_link("br0", "bridge")) return "no bridge";
    if (!test::add_link("veth0", "veth", "veth0p") || !test::add_link("veth1", "veth", "veth1p")) return "no veth pair";
    bool ok = test::set_link_up("br0") && test::set_link_up("veth0p", "br0") && test::set_link_up("veth1p", "br0")
              && test::set_link_up("veth0") && test::change_address("veth0", "192.168.50.2", 24, true)
              && test::change_address("veth0", "2001:db8:50::2", 64, true)
              && test::change_address("lo", test::namespace_test_address, 24, true)
              && test::add_route("veth0", "0.0.0.0", 0, "192.168.50.1") && test::add_route("veth0", "::", 0, "fe80::1");
    if (!ok) return "setting up the links failed";

    boost::asio::io_context ioc;
    error_code ec;
    // The kernel marks a link's carrier up a moment after the link comes up.
    std::vector<ip_interface> ifs;
    // Looks at interface records, which exist per address, so this can become true only after
    // veth0 has its addresses.
    auto const veth0_is_up = [&] {
        return std::any_of(ifs.begin(), ifs.end(),
                           [](ip_interface const& i) { return i.name == "veth0" && i.state == if_state::up; });
    };
    // Asks at once, then up to 499 more times with 10 ms between, roughly five seconds in all, and
    // gives up early on an error. Running out of tries is not reported here: the state check on
    // veth0 further down does that.
    for (int i = 0; i < 500 && !ec && !veth0_is_up(); ++i)
    {
        if (i > 0) ::usleep(10000);
        ifs = list_interfaces(ioc, ec);
    }
    if (ec) return "list_interfaces: " + ec.message();
    // A listing of every record, appended to the failure messages, because the child can hand back
    // nothing but text.
    std::string seen;
    for (auto const& i : ifs)
        seen += i.name + " " + i.interface_address.to_string() + "/" + i.netmask.to_string() + " "
                + std::to_string(i.flags) + " " + std::to_string(int(i.state)) + "\n";
    // Returns an iterator into ifs, so ifs must not be refilled once these lookups have been made.
    auto const find = [&](char const* text) {
        return std::find_if(ifs.begin(), ifs.end(),
                            [&](ip_interface const& i) { return i.interface_address == make_address(text); });
    };
    auto const veth0 = find("192.168.50.2");
    auto const veth0_v6 = find("2001:db8:50::2");
    auto const extra = find(test::namespace_test_address);
    // All three iterators are compared with the end before any of them is dereferenced below.
    if (veth0 == ifs.end() || veth0_v6 == ifs.end() || extra == ifs.end()) return "missing addresses in\n" + seen;
    if (veth0->name != "veth0" || veth0->netmask != make_address("255.255.255.0")) return "veth0 reads\n" + seen;
    // The flags are compared as a whole, so an extra one such as loopback or point-to-point would
    // fail too.
    if (veth0->state != if_state::up || veth0->flags != (if_flags::up | if_flags::multicast))
        return "veth0 is not up in\n" + seen;
    // An address still going through duplicate detection would read as not preferred, like the
    // tentative one in the dump test above.
    if (!veth0_v6->preferred || veth0_v6->netmask != make_address("ffff:ffff:ffff:ffff::"))
        return "veth0's IPv6 address reads\n" + seen;
    // lo has no carrier to report.
    if (extra->name != "lo" || extra->state != if_state::unknown || !(extra->flags & if_flags::loopback))
        return "lo reads\n" + seen;
    // The veth that was never brought up has no address and so no record.
    if (std::any_of(ifs.begin(), ifs.end(), [](ip_interface const& i) { return i.name == "veth1"; }))
        return "veth1 listed in\n" + seen;

    auto const routes = list_routes(ioc, ec);
    if (ec) return "list_routes: " + ec.message();
    // An empty optional compares unequal to any address, so a missing route and a wrong gateway
    // both end here.
    if (get_default_route(*veth0, routes) != make_address("192.168.50.1")) return "no IPv4 default route";
    auto const v6_default = get_default_route(*veth0_v6, routes);
    // The route was added with plain fe80::1, but a link-local gateway is reported with its link
    // as the scope. The kernel assigns the index at run time, so it has to be looked up.
    if (!v6_default || *v6_default != make_address("fe80::1%" + std::to_string(::if_nametoindex("veth0"))))
        return "no IPv6 default route";
    auto const subnet = std::find_if(routes.begin(), routes.end(), [](ip_route const& r) {
        return r.destination == make_address("192.168.50.0") && r.name == "veth0";
    });
    if (subnet == routes.end() || subnet->netmask != make_address("255.255.255.0") || subnet->mtu != 1500
        || subnet->preferred_source != make_address("192.168.50.2"))
        return "the subnet route is missing or wrong";
    // lo has an extra address and therefore routes of its own, but none that leads to the
    // internet.
    if (!has_internet_route("veth0", AF_INET, routes) || has_internet_route("lo", AF_INET, routes))
        return "internet routes are wrong";
    return "";
}

TEST(enum_net, lists_the_links_addresses_and_routes_of_a_namespace)
{
    // No value means that the namespaces could not be made, which skips the test. Otherwise the
    // text is the child's verdict, empty for success.
    std::optional<std::string> const result = test::run_in_network_namespace(list_a_made_machine);
    if (!result) GTEST_SKIP() << "no user and network namespaces here";
    EXPECT_EQ(*result, "");
}

} // namespace
} // namespace quillon::aux
