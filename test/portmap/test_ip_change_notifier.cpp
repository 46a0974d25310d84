// The address-change notifier: decoding route-socket messages, its delivery rules, and real
// address changes inside a network namespace the test makes for itself.
#include "quillon/aux/ip_change_notifier.hpp"

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "support/network_namespace.hpp"

namespace quillon {
namespace {

using aux::reports_address_change;
namespace asio_error = boost::asio::error;

// One route-socket message: a header, a body and padding to four bytes.
std::string message(std::uint16_t type, std::string const& body, std::uint32_t length_delta = 0)
{
    // The length in a netlink header counts the header and the body but not the padding after
    // them. A non-zero length_delta makes the header claim more bytes than that, for the malformed
    // rows below.
    nlmsghdr h{};
    h.nlmsg_len = std::uint32_t(NLMSG_LENGTH(body.size())) + length_delta;
    h.nlmsg_type = type;
    std::string out(reinterpret_cast<char const*>(&h), sizeof(h));
    out += body;
    // Padding brings the next message to a four-byte boundary, so that messages can simply be
    // concatenated into one datagram.
    out.resize(NLMSG_ALIGN(out.size()), '\0');
    return out;
}

// The fixed part of an address message, with no attributes after it. The tests vary only the
// family.
std::string address_body(unsigned char family)
{
    ifaddrmsg m{};
    m.ifa_family = family;
    m.ifa_prefixlen = 24;
    m.ifa_index = 1;
    return std::string(reinterpret_cast<char const*>(&m), sizeof(m));
}

// The answer is a plain yes or no for a whole datagram: one whole IPv4 or IPv6 address message
// anywhere before damage or an end marker is enough.
TEST(ip_change_notifier, decodes_address_messages_only)
{
    std::string const new_v4 = message(RTM_NEWADDR, address_body(AF_INET));
    std::string const del_v6 = message(RTM_DELADDR, address_body(AF_INET6));
    // Sixteen zero bytes, the size of the body a link message has, so that it is well formed and
    // passed over for its type alone.
    std::string const link = message(RTM_NEWLINK, std::string(16, '\0'));
    struct row
    {
        char const* name;
        std::string datagram;
        bool change;
    };
    // Several rows place a good address message behind a bad header or an end marker and expect
    // false, so reading must not resume there. In the last row the body is 8 + 2 = 10 bytes, the
    // length says 26, and the cut removes the two padding bytes.
    row const rows[] = {
        {"new IPv4 address", new_v4, true},
        {"removed IPv6 address", del_v6, true},
        {"after another message", link + del_v6, true},
        {"a link message", link, false},
        {"other family", message(RTM_NEWADDR, address_body(AF_PACKET)), false},
        {"body too short", message(RTM_NEWADDR, std::string(4, '\0')), false},
        {"length past the end", message(RTM_NEWADDR, address_body(AF_INET), 4), false},
        {"zero length", std::string(sizeof(nlmsghdr), '\0') + new_v4, false},
        {"after the end marker", message(NLMSG_DONE, std::string(4, '\0')) + new_v4, false},
        {"cut header", new_v4.substr(0, 10), false},
        {"empty", "", false},
        // The last message need not carry its padding.
        {"unpadded last", link + message(RTM_NEWADDR, address_body(AF_INET) + "xy").substr(0, NLMSG_LENGTH(10)), true},
    };
    for (row const& r : rows) EXPECT_EQ(reports_address_change(r.datagram), r.change) << r.name;
}

TEST(ip_change_notifier, cancel_completes_the_waiting_handlers_in_order)
{
    boost::asio::io_context ioc;
    auto notifier = aux::create_ip_change_notifier(ioc);
    std::vector<std::string> calls;
    // With nobody waiting, cancel must do nothing, and it must not affect handlers added
    // afterwards.
    notifier->cancel();
    notifier->async_wait([&](error_code const& ec) { calls.push_back("first " + ec.message()); });
    notifier->async_wait([&](error_code const& ec) { calls.push_back("second " + ec.message()); });
    // The handlers run inside this call: their results are checked below without the io_context
    // having run.
    notifier->cancel();
    std::string const aborted = error_code(asio_error::operation_aborted).message();
    EXPECT_EQ(calls, (std::vector<std::string>{"first " + aborted, "second " + aborted}));

    // A handler still waiting when the notifier goes is never called.
    notifier->async_wait([&](error_code const&) { calls.push_back("dropped"); });
    notifier.reset();
    // Gives a completion that might have been queued the chance to run before the count is
    // checked.
    ioc.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls.size(), 2u);
}

// Runs in the child, inside its own user and network namespaces: what went wrong, or "".
std::string follow_address_changes()
{
    boost::asio::io_context ioc;
    auto notifier = aux::create_ip_change_notifier(ioc);
    std::vector<std::string> calls;
    // The returned handler outlives this call, so it keeps its own copy of the name, while calls
    // is shared by reference and has to outlive the notifier's use of it.
    auto record = [&](std::string name) {
        return [&calls, name](error_code const& ec) { calls.push_back(name + (ec ? " " + ec.message() : "")); };
    };
    // One change completes every handler waiting at that moment. This one starts a new wait from
    // inside its own completion, the case in which a careless loop would serve the new handler
    // too.
    notifier->async_wait([&](error_code const& ec) {
        calls.push_back(ec ? "first " + ec.message() : "first");
        // Waits for the next change, not this one.
        notifier->async_wait(record("third"));
    });
    notifier->async_wait(record("second"));

    // Runs the context in slices of 10 ms until n calls have been recorded, for at most about five
    // seconds, so a lost notification ends in an error text instead of a hang.
    auto run_until = [&](std::size_t n) {
        for (int i = 0; i < 500 && calls.size() < n; ++i) ioc.run_for(std::chrono::milliseconds(10));
    };
    if (!test::change_loopback_address(true)) return "adding an address failed";
    run_until(2);
    // Had the change also reached the wait started inside the first handler, "third" would be in
    // the list already.
    if (calls != std::vector<std::string>{"first", "second"}) return "after adding: " + std::to_string(calls.size());
    if (!test::change_loopback_address(false)) return "removing the address failed";
    run_until(3);
    if (calls != std::vector<std::string>{"first", "second", "third"})
        return "after removing: " + std::to_string(calls.size());
    return "";
}

TEST(ip_change_notifier, hears_address_changes_in_a_namespace_of_its_own)
{
    // An empty optional means that no namespace could be made, and an empty string that every step
    // worked.
    std::optional<std::string> const result = test::run_in_network_namespace(follow_address_changes);
    if (!result) GTEST_SKIP() << "no user and network namespaces here";
    EXPECT_EQ(*result, "");
}

} // namespace
} // namespace quillon
