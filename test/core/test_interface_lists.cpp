/*
 * Checks the parsers for comma lists, host and port lists and listen interfaces, and the printer
 * for the last of these. Most tests are tables of input text and expected result, with the text
 * echoed on failure. The three parsers treat bad elements differently: the plain list keeps empty
 * ones, the host and port list drops them silently, and the listen parser reports malformed ones
 * while skipping blanks. The final test prints entries and parses them back, so the printer and
 * the parser have to change together.
 */
#include "quillon/aux/interface_lists.hpp"

#include <gtest/gtest.h>

using namespace quillon::aux;

using strings = std::vector<std::string>;
using host_ports = std::vector<std::pair<std::string, int>>;
using entries = std::vector<listen_interface_entry>;

// Elements are trimmed of spaces, tabs and newlines. A comma that ends the text adds nothing, but
// one followed by a space opens another, empty element: "a," gives one element and "a, " gives
// two.
TEST(interface_lists, comma_list)
{
    struct row
    {
        char const* text;
        strings expected;
    };
    row const rows[] = {
        {"", {}},
        {"a", {"a"}},
        {"a, b", {"a", "b"}},
        {" a \t,\n b ", {"a", "b"}},
        {"a,", {"a"}},
        {"a, ", {"a", ""}},
        {"a,,b", {"a", "", "b"}},
        {",a", {"", "a"}},
        {"  ", {""}},
        {"eth0 , 10.0.0.1", {"eth0", "10.0.0.1"}},
    };
    for (auto const& r : rows)
    {
        // The stale entry must vanish, which shows that the parser replaces the output and does
        // not append to it.
        strings out = {"stale"};
        parse_comma_list(r.text, out);
        EXPECT_EQ(out, r.expected) << '"' << r.text << '"';
        EXPECT_EQ(parse_comma_separated_string(r.text), r.expected) << '"' << r.text << '"';
    }
}

// The last ':' of an element separates host from port, so "2001:db8::1:6881" works without
// brackets. The port is read as a leading int with no range check: "12x" gives 12, and -1 and
// 70000 pass through, while text without digits or a number too big for int drops the element.
// Callers must check the range themselves.
TEST(interface_lists, host_port_list)
{
    struct row
    {
        char const* text;
        host_ports expected;
    };
    row const rows[] = {
        {"", {}},
        {"node1:6881", {{"node1", 6881}}},
        {" router.example.com : 6881 , dht.example.org:25401",
         {{"router.example.com", 6881}, {"dht.example.org", 25401}}},
        {"nocolon,host:80", {{"host", 80}}},
        {"host:abc,host2:1", {{"host2", 1}}},
        {":80", {}},
        {"host:-1", {{"host", -1}}},
        {"host:70000", {{"host", 70000}}},
        {"host:12x", {{"host", 12}}},
        {"host:99999999999", {}},
        {"[2001:db8::1]:6881", {{"2001:db8::1", 6881}}},
        {"2001:db8::1:6881", {{"2001:db8::1", 6881}}},
        {"[::1] :6881,", {{"::1", 6881}}},
        // The ':' of an earlier element does not count for a later one.
        {"a:1,b", {{"a", 1}}},
    };
    for (auto const& r : rows)
    {
        host_ports out = {{"stale", 1}};
        parse_host_port_list(r.text, out);
        EXPECT_EQ(out, r.expected) << '"' << r.text << '"';
        EXPECT_EQ(parse_comma_separated_string_port(r.text), r.expected) << '"' << r.text << '"';
    }
}

// Ports must lie in 0 to 65535, and leading zeros are accepted, so "00080" is 80. After the port,
// 's' sets the first flag and 'l' the second, in either order, and the unknown letter 'x' is
// ignored. A rejected element is reported trimmed and without its quotes.
TEST(interface_lists, listen_interfaces)
{
    struct row
    {
        char const* text;
        entries expected;
        strings errors;
    };
    row const rows[] = {
        {"", {}, {}},
        {"0.0.0.0:6881,[::]:6881", {{"0.0.0.0", 6881, false, false}, {"::", 6881, false, false}}, {}},
        {"eth0:6881s", {{"eth0", 6881, true, false}}, {}},
        {" eth0 : 6881 l s x ", {{"eth0", 6881, true, true}}, {}},
        {"[fe80::1%eth0]:0l", {{"fe80::1%eth0", 0, false, true}}, {}},
        {"0.0.0.0:65535", {{"0.0.0.0", 65535, false, false}}, {}},
        {"0.0.0.0:00080", {{"0.0.0.0", 80, false, false}}, {}},
        {"0.0.0.0:65536", {}, {"0.0.0.0:65536"}},
        {"0.0.0.0:123456", {}, {"0.0.0.0:123456"}},
        {"0.0.0.0:", {}, {"0.0.0.0:"}},
        {"0.0.0.0", {}, {"0.0.0.0"}},
        {"0.0.0.0:s", {}, {"0.0.0.0:s"}},
        {"[::1", {}, {"[::1"}},
        {"[::1]", {}, {"[::1]"}},
        {"[::1]6881", {}, {"[::1]6881"}},
        // Unbracketed IPv6 addresses end at their first ':'.
        {"::1:6881", {}, {"::1:6881"}},
        {"bad, eth0:1 ,\"worse\"", {{"eth0", 1, false, false}}, {"bad", "worse"}},
        {"\"dev,with,commas:6881\",lo:1", {{"dev,with,commas", 6881, false, false}, {"lo", 1, false, false}}, {}},
        // A quote that is not the first character protects nothing.
        {"x\"a,b\":1", {{"b\"", 1, false, false}}, {"x\"a"}},
        {" , ,, ", {}, {}},
        {"lo:1,", {{"lo", 1, false, false}}, {}},
    };
    for (auto const& r : rows)
    {
        // Unlike the output lists above, errors is appended to, so the earlier entry must stay in
        // front.
        strings errors = {"earlier"};
        EXPECT_EQ(parse_listen_interfaces(r.text, errors), r.expected) << '"' << r.text << '"';
        strings expected_errors = {"earlier"};
        expected_errors.insert(expected_errors.end(), r.errors.begin(), r.errors.end());
        EXPECT_EQ(errors, expected_errors) << '"' << r.text << '"';
    }
}

TEST(interface_lists, listen_interfaces_print_and_read_back)
{
    entries const list = {{"0.0.0.0", 6881, false, false}, {"::", 6882, true, true}};
    EXPECT_EQ(print_listen_interfaces(list), "0.0.0.0:6881,[::]:6882sl");

    entries const more = {{"eth0", 0, true, false}, {"fe80::1%1", 80, false, true}, {"127.0.0.1", 65535, false, false}};
    EXPECT_EQ(print_listen_interfaces(more), "eth0:0s,[fe80::1%1]:80l,127.0.0.1:65535");
    EXPECT_EQ(print_listen_interfaces({}), "");

    // Devices that are not addresses but hold the separators still read back.
    entries const odd = {{"eth:0", 1, false, false}, {"[x", 2, false, false}, {"a,b", 3, true, false}};
    // Brackets protect a ':' or a leading '[' in the device name. A comma needs quotes around the
    // whole element, port and flags included, because the list is split at commas first.
    EXPECT_EQ(print_listen_interfaces(odd), "[eth:0]:1,[[x]:2,\"a,b:3s\"");

    for (auto const& l : {list, more, odd})
    {
        strings errors;
        // Compares the entries and not the text, and the empty error list shows that no element
        // was rejected on the way.
        EXPECT_EQ(parse_listen_interfaces(print_listen_interfaces(l), errors), l);
        EXPECT_TRUE(errors.empty());
    }
}
