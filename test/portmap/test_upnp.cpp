// The UPnP client against a fake gateway, both on a veth pair in a network namespace the test makes.
#include "quillon/aux/upnp.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/upnp_messages.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/upnp_error.hpp"

#include "support/fake_igd.hpp"
#include "support/multicast_listener.hpp"
#include "support/network_namespace.hpp"
#include "support/recording_portmap_callback.hpp"

namespace quillon::aux {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using test::fake_igd;

// Runs the case on a private link; skipped where no network namespace can be made.
void on_private_link(std::function<void()> const& body)
{
    // An absent result means the namespace could not be made; a present one carries the text of
    // what went wrong in the body. GTEST_SKIP returns from this helper alone, not from the calling
    // test, so a test must keep all its work inside the body and put nothing after the call.
    std::optional<std::string> const result = test::run_on_private_link(body);
    if (!result) GTEST_SKIP() << "no network namespace can be made here";
    EXPECT_EQ(*result, "");
}

// The port is an int so that callers can pass sums such as 1000 + i. The cast keeps the low 16
// bits, so stay within 0 to 65535.
tcp_endpoint client_endpoint(int port)
{
    return {make_address(test::private_link_client), static_cast<std::uint16_t>(port)};
}

// Client and fake gateway share one io_context, and the test's own thread runs it. A condition on
// either side is therefore reached by calling run_until or one of its wrappers, not by sleeping.
// The plain members may be read between those calls without a lock.
struct upnp_fixture
{
    explicit upnp_fixture(time_duration unit = 1s, char const* gateway_ip = test::private_link_gateway)
        : igd(ioc, gateway_ip), time_unit(unit)
    {}

    // Settings, queued replies and search answers belong before this call, because the first
    // search leaves during start. The pointer stays in the fixture so that finish can close the
    // client even when the test ignores the return value.
    std::shared_ptr<upnp> start()
    {
        client = std::make_shared<upnp>(ioc, settings, callback, make_address_v4(test::private_link_client),
                                        make_address_v4("255.255.255.0"), "client0", listen_socket_handle(), time_unit);
        client->start();
        return client;
    }

    // Runs the loop until pred holds or the time is up; pred's verdict.
    template <typename Pred>
    bool run_until(Pred pred, std::chrono::milliseconds limit = 20s)
    {
        // The loop runs in slices of 5 ms and pred is looked at between slices, so a condition can
        // be noticed a few milliseconds after it came true. On success pred is called twice, once
        // to leave the loop and once for the verdict, so it must have no side effects.
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (!pred() && std::chrono::steady_clock::now() < deadline)
        {
            // An io_context that ran out of work stays stopped, and run_for would then return at
            // once without handling anything. Restarting before each slice lets handlers posted in
            // the meantime run.
            ioc.restart();
            ioc.run_for(5ms);
        }
        return pred();
    }
    void run_for(std::chrono::milliseconds d)
    {
        // The predicate never holds, so the loop is served for the whole of d. Tests use this
        // before checking that something did not happen, to give an unwanted request or report
        // time to show up.
        run_until([] { return false; }, d);
    }
    bool requests(std::string const& kind, std::size_t n)
    {
        // The count runs from the start of the fixture, not from this call. After one removal that
        // was already answered, waiting for two more means asking for 3.
        return run_until([&] { return igd.requests(kind).size() >= n; });
    }
    bool reports(std::size_t n)
    {
        // Cumulative like requests: additions, removals and failures all count. Two additions
        // followed by one removal make reports(3) the wait for the removal.
        return run_until([&] { return callback.reports.size() >= n; });
    }
    // Closes the client and lets its last exchanges end, so that nothing it holds outlives the case.
    void finish()
    {
        // The client is null if start was never called. Some tests have closed it themselves
        // before they get here, so close has to bear a second call. Held requests are released
        // after it, and the 300 ms let their handlers run while the fixture still exists.
        if (client) client->close();
        igd.release_held();
        run_for(300ms);
    }

    // Declared first because igd is constructed from it, and because members are destroyed in
    // reverse order: the client pointer goes first and the loop last, after the objects that use
    // it.
    boost::asio::io_context ioc;
    session_settings settings;
    test::recording_portmap_callback callback{portmap_transport::upnp};
    fake_igd igd;
    // The length of one unit in the client's search and renewal schedules. With 10ms a wait of 2
    // units takes 20 ms, which lets a test sit through a schedule that would last minutes at the
    // default of one second.
    time_duration time_unit;
    std::shared_ptr<upnp> client;
};

// Skips the four characters of the blank line that ends the headers. The message must contain that
// blank line, since the result of find is not checked. Works on replies as well as requests.
std::string soap_body(std::string const& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// The text between <tag> and </tag> in a request.
std::string element(std::string const& request, std::string const& tag)
{
    // Gives "?" when either tag is missing, so that an absent element differs from one with no
    // text. The 2 stands for the angle brackets of the opening tag: in
    // <NewProtocol>TCP</NewProtocol> the tag has 11 characters, the text starts at 13, the closing
    // tag at 16, and 16 - 0 - 11 - 2 leaves 3.
    auto const open = request.find("<" + tag + ">");
    auto const close = request.find("</" + tag + ">");
    if (open == std::string::npos || close == std::string::npos) return "?";
    return request.substr(open + tag.size() + 2, close - open - tag.size() - 2);
}

// Follows two mappings through their whole life: search, description, external address, add,
// report, removal. The later checks count on the earlier ones, since requests and reports are
// indexed from the beginning of the test.
TEST(upnp, maps_and_unmaps_through_a_gateway_byte_for_byte)
{
    on_private_link([] {
        upnp_fixture f;
        // Comes back below as NewPortMappingDescription, which is how the test sees that the
        // description is taken from the user agent.
        f.settings.set_str(settings_pack::user_agent, "quillon-test/1.0");
        f.start();
        // Both mappings are added before the loop has run, so no gateway is known yet. The index
        // is handed out at once, and the requests follow when a device has been found. The second
        // one maps external port 6882 to local port 6881, so the two ports need not agree.
        EXPECT_EQ(static_cast<int>(f.client->add_mapping(portmap_protocol::tcp, 6881, client_endpoint(6881))), 0);
        EXPECT_EQ(static_cast<int>(f.client->add_mapping(portmap_protocol::udp, 6882, client_endpoint(6881))), 1);
        ASSERT_TRUE(f.reports(2));

        // The search went out from both sockets, byte for byte.
        ASSERT_GE(f.igd.searches.size(), 2u);
        for (auto const& s : f.igd.searches) EXPECT_EQ(s.datagram, ssdp_search_request());
        // The multicast socket is bound to port 1900 and the other socket is not, so the sender's
        // port tells the two apart here and in the tests below.
        EXPECT_TRUE(std::any_of(f.igd.searches.begin(), f.igd.searches.end(),
                                [](auto const& s) { return s.sender.port() == 1900; }));
        // Our own search came back through multicast loopback and was only logged.
        EXPECT_TRUE(f.callback.logged_prefix("HTTP method m-search from 10.77.0.1:"));

        // The description first, then the external address, then the mappings in index order.
        ASSERT_GE(f.igd.received.size(), 4u);
        EXPECT_EQ(f.igd.received[0].first, "GET");
        EXPECT_EQ(f.igd.received[0].second.rfind("GET /rootDesc.xml HTTP/1.1\r\n", 0), 0u);
        std::string const host = f.igd.location().substr(7, f.igd.location().find('/', 7) - 7);
        std::string const ip_body =
            "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetExternalIPAddress "
            "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"></u:GetExternalIPAddress></s:Body>"
            "</s:Envelope>";
        // Compares the whole request, headers included. Content-Length is computed from ip_body,
        // so a change to the expected body carries over to the header.
        EXPECT_EQ(f.igd.received[1].second,
                  "POST /ctl/IPConn HTTP/1.1\r\nHost: " + host
                      + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: "
                      + std::to_string(ip_body.size())
                      + "\r\nSoapaction: \"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\""
                        "\r\n\r\n"
                      + ip_body);
        std::vector<std::string> const adds = f.igd.requests("AddPortMapping");
        ASSERT_EQ(adds.size(), 2u);
        // Just the body is compared, as the header layout was checked on the address request. The
        // lease of 3600 is the default, since this test leaves that setting alone.
        EXPECT_EQ(soap_body(adds[0]),
                  "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                  "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:AddPortMapping "
                  "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
                  "<NewExternalPort>6881</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>6881"
                  "</NewInternalPort><NewInternalClient>10.77.0.1</NewInternalClient><NewEnabled>1</NewEnabled>"
                  "<NewPortMappingDescription>quillon-test/1.0</NewPortMappingDescription><NewLeaseDuration>3600"
                  "</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>");
        EXPECT_EQ(element(adds[1], "NewProtocol"), "UDP");
        EXPECT_EQ(element(adds[1], "NewExternalPort"), "6882");

        for (int i : {0, 1})
        {
            auto const& r = f.callback.reports[std::size_t(i)];
            EXPECT_EQ(r.index, i);
            EXPECT_EQ(r.ip, make_address(fake_igd::external_ip));
            EXPECT_EQ(r.port, i == 0 ? 6881 : 6882);
            EXPECT_EQ(r.protocol, i == 0 ? portmap_protocol::tcp : portmap_protocol::udp);
            EXPECT_FALSE(r.ec) << r.ec.message();
        }
        EXPECT_EQ(f.client->router_model(), "Fake IGD");

        // A removal answered with status 500 is reported in the "http" category; the index is
        // free again once the only device answered.
        f.igd.queue("DeletePortMapping", fake_igd::http_reply("", "500 Internal Server Error", ""));
        f.client->delete_mapping(port_mapping_t{0});
        ASSERT_TRUE(f.reports(3));
        // The HTTP status itself is the error value, so 500 in the "http" category cannot be
        // confused with a UPnP error code of the same number.
        EXPECT_EQ(f.callback.reports[2].ec, error_code(500, http_category()));
        EXPECT_EQ(f.callback.reports[2].protocol, portmap_protocol::tcp);
        // Index 0 is handed out again, so the wait for the third report above matters: until the
        // removal is answered the slot is still taken and this call would return another index.
        EXPECT_EQ(static_cast<int>(f.client->add_mapping(portmap_protocol::tcp, 7000, client_endpoint(7000))), 0);
        ASSERT_TRUE(f.reports(4));

        // close removes both mappings, one request after the other, and reports each.
        f.client->close();
        // One removal was sent earlier and close adds two, hence 3. The six reports are two
        // additions, the failed removal, the addition of port 7000 and the two removals made by
        // close.
        ASSERT_TRUE(f.requests("DeletePortMapping", 3));
        ASSERT_TRUE(f.reports(6));
        std::vector<std::string> const deletes = f.igd.requests("DeletePortMapping");
        // Removals go out in index order, not in the order of adding. Port 7000 took over index 0
        // and so comes before 6882 at index 1, although it was added later.
        EXPECT_EQ(element(deletes[1], "NewExternalPort"), "7000");
        EXPECT_EQ(element(deletes[2], "NewExternalPort"), "6882");
        EXPECT_EQ(element(deletes[2], "NewProtocol"), "UDP");
        for (std::size_t i : {4u, 5u})
        {
            EXPECT_FALSE(f.callback.reports[i].ec);
            // Port 0 marks a mapping that no longer exists, so a successful removal can be told
            // from a successful addition, which carries the external port.
            EXPECT_EQ(f.callback.reports[i].port, 0);
        }
        f.finish();
    });
}

TEST(upnp, twelve_unanswered_searches_disable_the_client)
{
    on_private_link([] {
        upnp_fixture f(10ms);
        // With no answers the gateway is never found, so the search schedule runs to its end.
        f.igd.ssdp_answers.clear();
        // Read before start, so the measured times can only come out longer than the schedule,
        // never shorter.
        auto const started = std::chrono::steady_clock::now();
        f.start();
        f.client->add_mapping(portmap_protocol::tcp, 6881, client_endpoint(6881));
        // 2 units times the searches sent so far: 156 units for all twelve.
        ASSERT_TRUE(f.reports(1));
        EXPECT_EQ(f.callback.reports[0].ec, error_code(errors::no_router));
        EXPECT_EQ(f.callback.reports[0].protocol, portmap_protocol::tcp);

        std::vector<fake_igd::search> multicast;
        // A search leaves from both sockets, so counting all of them would count a round more than
        // once. The multicast ones alone give the number of rounds.
        for (auto const& s : f.igd.searches)
            if (s.sender.port() == 1900) multicast.push_back(s);
        // Search k comes after waits of 2, 4 and so on up to 2k units, k * (k + 1) in sum. For k =
        // 2 that is 6 units, 60 ms here; the last one, k = 11, is due at 132 units, and a final
        // wait of 24 units leads to the report at 156.
        ASSERT_EQ(multicast.size(), 12u);
        // Measured from the start, so that an arrival noticed late, the first one included, cannot
        // shorten what the schedule owes.
        for (std::size_t k = 1; k < multicast.size(); ++k)
            EXPECT_GE(multicast[k].at - started, int(k * (k + 1)) * f.time_unit) << k;

        // Once disabled, the client refuses new mappings with -1 instead of giving them an index,
        // and logs the refused request.
        EXPECT_EQ(static_cast<int>(f.client->add_mapping(portmap_protocol::udp, 6881, client_endpoint(6881))), -1);
        EXPECT_TRUE(f.callback.logged(
            "adding port map: [ protocol: udp ext_port: 6881 local_ep: 10.77.0.1:6881 device: ] DISABLED"));
        f.run_for(200ms);
        EXPECT_EQ(multicast.size(), 12u);
        f.finish();
    });
}

TEST(upnp, searches_leave_the_multicast_socket_with_a_ttl_of_255)
{
    on_private_link([] {
        // The listener has to be in the group before the client starts: a datagram that nobody
        // receives is gone, and the first search is not repeated at once.
        test::multicast_listener listener("239.255.255.250", 1900, test::private_link_gateway);
        ASSERT_TRUE(listener.valid());
        upnp_fixture f;
        // The first search goes out as the client starts.
        f.start();
        // Nothing runs the loop between start and this wait, so the search must be sent within
        // start itself. The filter passes over copies from the other socket, whose TTL is not
        // tested here.
        auto const d = listener.receive([](test::multicast_datagram const& m) { return m.sender.port() == 1900; });
        ASSERT_TRUE(d);
        EXPECT_EQ(d->bytes, ssdp_search_request());
        // A multicast socket sends with a TTL of 1 unless told otherwise, so 255 shows that the
        // client set the option.
        EXPECT_EQ(d->ttl, 255);
        f.finish();
    });
}

TEST(upnp, searching_stops_after_the_fourth_once_a_device_is_known)
{
    on_private_link([] {
        // At 50 ms a unit the searches fall at 0, 100, 300 and 600 ms, and a fifth would be due at
        // 20 units, which is 1000 ms. Running for 2000 ms leaves ample time for it to appear if
        // the searching went on.
        upnp_fixture f(50ms);
        f.start();
        // Searches at 0, 2, 6 and 12 units; the timer after the fourth connects instead.
        f.run_for(2000ms);
        std::size_t multicast = 0;
        for (auto const& s : f.igd.searches) multicast += s.sender.port() == 1900;
        EXPECT_EQ(multicast, 4u);
        // A second answer from the same device adds nothing.
        EXPECT_TRUE(f.callback.logged("found rootdevice: " + f.igd.location() + " (0)"));
        EXPECT_FALSE(f.callback.logged("found rootdevice: " + f.igd.location() + " (1)"));
        // The device answered several searches with the same location, yet its description is
        // fetched once.
        EXPECT_EQ(f.igd.requests("GET").size(), 1u);
        f.finish();
    });
}

TEST(upnp, ssdp_answers_name_a_device_or_are_logged)
{
    on_private_link([] {
        struct row
        {
            std::string datagram;
            std::string line; // the sender's endpoint follows where %s stands
        };
        // Never started: it just supplies a location to write into the rows. Each row then gets a
        // gateway of its own, whose location may differ, and the loop swaps the two.
        upnp_fixture probe;
        std::string const location = probe.igd.location();
        // The first two rows are accepted, one as an answer to a search and one as an unasked
        // advertisement. The others are refused, each for a different reason, down to a missing
        // blank line at the end and to loopback, link-local and unspecified addresses.
        std::vector<row> const rows = {
            {fake_igd::ssdp_answer_for(location), "found rootdevice: " + location + " (0)"},
            {"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\nLOCATION: " + location
                 + "\r\n\r\n",
             "found rootdevice: " + location + " (0)"},
            {"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n", "missing location header from %s"},
            {"HTTP/1.1 404 Not Found\r\n\r\n", "HTTP status 404 from %s"},
            {"HTTP/1.1 200 OK\r\nLOCATION: " + location + "\r\n", "incomplete HTTP packet from %s"},
            {"HTTP/1.1 abc\r\n\r\n", "received malformed HTTP from: %s"},
            {fake_igd::ssdp_answer_for("https://10.77.0.2:443/d.xml"), "unsupported protocol https from %s"},
            {fake_igd::ssdp_answer_for("http://10.77.0.2:0/d.xml"), "URL with port 0 from %s"},
            {fake_igd::ssdp_answer_for("http://127.0.0.1:5000/d.xml"),
             "ignoring rootdevice from %s with invalid address: 127.0.0.1"},
            {fake_igd::ssdp_answer_for("http://169.254.1.1:5000/d.xml"),
             "ignoring rootdevice from %s with invalid address: 169.254.1.1"},
            {fake_igd::ssdp_answer_for("http://[::]:5000/d.xml"),
             "ignoring rootdevice from %s with invalid address: ::"},
        };
        for (row const& r : rows)
        {
            SCOPED_TRACE(r.datagram);
            upnp_fixture f;
            // The gateway stays silent, so the expected line can come just from the datagram sent
            // by hand below.
            f.igd.ssdp_answers.clear();
            f.start();
            std::string const sender = print_endpoint(f.igd.answer_endpoint());
            std::string line = r.line;
            if (auto const at = line.find("%s"); at != std::string::npos) line.replace(at, 2, sender);
            // Sent to the multicast socket, as an answer to a search or an advertisement would be.
            std::string datagram = r.datagram;
            // Replaces the probe's location with that of this row's gateway, in the datagram and
            // then in the expected line, so that both name the same device. Rows without a
            // location pass through unchanged.
            if (datagram.find(location) != std::string::npos)
                datagram.replace(datagram.find(location), location.size(), f.igd.location());
            if (line.find(location) != std::string::npos)
                line.replace(line.find(location), location.size(), f.igd.location());
            f.igd.send_datagram(datagram, {make_address(test::private_link_client), 1900});
            EXPECT_TRUE(f.run_until([&] { return f.callback.logged(line); }, 5s));
            f.finish();
        }
    });
}

TEST(upnp, answers_are_believed_only_from_the_subnet_or_about_the_sender)
{
    on_private_link([] {
        // A gateway outside the listen subnet, on the same link.
        ASSERT_TRUE(test::change_address("gateway0", "10.88.0.2", 24, true));
        // This address lies inside the client's subnet, so it is not refused for itself. What
        // counts is that the sender is outside and names a host other than itself.
        std::string const third_host = "http://10.77.0.2:5000/rootDesc.xml";
        {
            // It may not name a third host: our requests would go where it says.
            upnp_fixture f(1s, "10.88.0.2");
            f.igd.ssdp_answers = {fake_igd::ssdp_answer_for(third_host)};
            f.start();
            std::string const line = "ignoring rootdevice from " + print_endpoint(f.igd.answer_endpoint())
                                     + ": outside the local network, it names another host: " + third_host;
            EXPECT_TRUE(f.run_until([&] { return f.callback.logged(line); }, 5s));
            f.finish();
        }
        {
            // About itself it is believed, but a control URL aiming at a third host disables the device.
            upnp_fixture f(1s, "10.88.0.2");
            // The device describes itself correctly and is accepted, so the check on the control
            // URL is reached after the description has been fetched.
            f.igd.queue("GET", fake_igd::http_reply(fake_igd::description("http://10.99.0.1:5000/ctl")));
            f.start();
            f.client->add_mapping(portmap_protocol::tcp, 6881, client_endpoint(6881));
            std::string const line = "ignoring control URL 'http://10.99.0.1:5000/ctl': outside the local network, "
                                     "the device names another host: 10.99.0.1";
            EXPECT_TRUE(f.run_until([&] { return f.callback.logged(line); }, 5s));
            EXPECT_EQ(f.igd.requests("GET").size(), 1u);
            f.run_for(200ms);
            // The 200 ms before this give a wrong request time to arrive. The mapping added above
            // makes sure the client had a reason to talk to the device.
            EXPECT_TRUE(f.igd.requests("GetExternalIPAddress").empty());
            f.finish();
        }
        {
            // A host name is believed until it resolves: then it must be the sender's address.
            upnp_fixture f(1s, "10.88.0.2");
            // localhost resolves without a name server, which the private link does not need to
            // provide, and to a loopback address that cannot be the sender's 10.88.0.2.
            std::string const named = "http://localhost:" + std::to_string(f.igd.answer_endpoint().port()) + "/d.xml";
            f.igd.ssdp_answers = {fake_igd::ssdp_answer_for(named)};
            f.start();
            std::string const line =
                "ignoring " + named + ": it resolves to no address of the device, which is outside the local network";
            EXPECT_TRUE(f.run_until([&] { return f.callback.logged(line); }, 5s));
            f.run_for(100ms);
            // The refusal is logged under its own line; the aborted fetch must not be reported a
            // second time as a failed one.
            EXPECT_FALSE(f.callback.logged_prefix("error while fetching control url"));
            f.finish();
        }
        {
            upnp_fixture f(1s, "10.88.0.2");
            // The gateway gives its usual answer about itself, which the second block above
            // accepted. With this setting on, a sender outside the subnet is refused whatever it
            // names.
            f.settings.set_bool(settings_pack::upnp_ignore_nonrouters, true);
            f.start();
            std::string const line = "ignoring response from: " + print_endpoint(f.igd.answer_endpoint())
                                     + ". IP is not on local network. (addr: 10.77.0.1 mask: 255.255.255.0)";
            EXPECT_TRUE(f.run_until([&] { return f.callback.logged(line); }, 5s));
            f.finish();
        }
    });
}

TEST(upnp, descriptions_give_a_control_connection_or_disable_the_device)
{
    on_private_link([] {
        struct row
        {
            std::string reply;
            std::string line; // the description URL follows where %s stands
        };
        // A relative control URL is completed with the host of the description, %h, before it is
        // checked. Its path ends up in the request line of the POST, where a line break would
        // begin a new header and a space would end the path early, so both are refused.
        std::vector<row> const rows = {
            {fake_igd::http_reply(fake_igd::description("/ctl", "urn:schemas-upnp-org:service:Layer3Forwarding:1")),
             "could not find a port mapping interface in response from: %s"},
            {fake_igd::http_reply("gone", "404 Not Found"), "error while fetching control url from: %s: Not Found"},
            {fake_igd::http_reply(fake_igd::description("/ctl\r\nX-Injected: 1")),
             "ignoring control URL 'http://%h/ctl\r\nX-Injected: 1' with a control character"},
            {fake_igd::http_reply(fake_igd::description("/a b")),
             "ignoring control URL 'http://%h/a b' with a control character"},
            {fake_igd::http_reply(fake_igd::description("http://127.0.0.1:80/ctl")),
             "ignoring control URL 'http://127.0.0.1:80/ctl' with invalid address: 127.0.0.1"},
        };
        for (row const& r : rows)
        {
            SCOPED_TRACE(r.line);
            upnp_fixture f;
            f.igd.queue("GET", r.reply);
            f.start();
            // Gives the client something to send, so that the absence of further requests means
            // the device is disabled and not merely that there was nothing to do.
            f.client->add_mapping(portmap_protocol::tcp, 6881, client_endpoint(6881));
            std::string const location = f.igd.location();
            std::string line = r.line;
            if (auto const at = line.find("%s"); at != std::string::npos) line.replace(at, 2, location);
            if (auto const at = line.find("%h"); at != std::string::npos)
                line.replace(at, 2, location.substr(7, location.find('/', 7) - 7));
            EXPECT_TRUE(f.run_until([&] { return f.callback.logged(line); }, 5s));
            f.run_for(100ms);
            // A disabled device gets nothing more.
            EXPECT_EQ(f.igd.received.size(), 1u);
            f.finish();
        }
    });
}

TEST(upnp, soap_answers_are_retried_or_reported)
{
    on_private_link([] {
        struct row
        {
            char const* name;
            std::vector<std::string> replies;
            std::size_t adds;       // AddPortMapping requests in all
            int reported_code;      // -1: a success report
            bool random_port_after; // later requests ask for a port in 40000-50000
            // Checked on requests after the first. By default a retry keeps the lease of 3600; the
            // row for code 725 overrides it.
            char const* later_lease = "3600";
        };
        std::string const ok = fake_igd::soap_reply("AddPortMapping");
        // Queued replies are used up in order. In the first row the original request and four
        // retries meet the five faults, and the fifth fault is the one reported; a sixth request
        // would show up as a wrong count.
        std::vector<row> const rows = {
            {"conflicts get four random ports, then the error", std::vector<std::string>(5, fake_igd::soap_fault(718)),
             5, 718, true},
            {"action failed is a conflict too", {fake_igd::soap_fault(501), ok}, 2, -1, true},
            {"other codes are reported", {fake_igd::soap_fault(727)}, 1, 727, false},
            {"only permanent leases: lease 0 at once", {fake_igd::soap_fault(725), ok}, 2, -1, false, "0"},
            {"content type with parameters, any case",
             {fake_igd::http_reply(soap_body(ok), "200 OK", "TEXT/XML; CHARSET=\"UTF-8\"")},
             1,
             -1,
             false},
        };
        for (row const& r : rows)
        {
            SCOPED_TRACE(r.name);
            upnp_fixture f;
            for (std::string const& reply : r.replies) f.igd.queue("AddPortMapping", reply);
            f.start();
            f.client->add_mapping(portmap_protocol::tcp, 6881, client_endpoint(6881));
            ASSERT_TRUE(f.reports(1));
            f.run_for(100ms);
            std::vector<std::string> const adds = f.igd.requests("AddPortMapping");
            EXPECT_EQ(adds.size(), r.adds);
            // Retries stay internal: however many requests a row needs, the callback hears one
            // final result. The 100 ms above leave time for a surplus report or request.
            ASSERT_EQ(f.callback.reports.size(), 1u);
            if (r.reported_code == -1)
                EXPECT_FALSE(f.callback.reports[0].ec);
            else
                EXPECT_EQ(f.callback.reports[0].ec, error_code(r.reported_code, upnp_category()));
            // Starts at 1 because the first request asks for the port and lease as given. Rows
            // with a single request skip both loops.
            for (std::size_t i = 1; i < adds.size(); ++i)
            {
                int const port = std::stoi(element(adds[i], "NewExternalPort"));
                if (r.random_port_after)
                {
                    EXPECT_GE(port, 40000);
                    EXPECT_LE(port, 50000);
                }
                else
                {
                    EXPECT_EQ(port, 6881);
                }
            }
            for (std::size_t i = 1; i < adds.size(); ++i)
                EXPECT_EQ(element(adds[i], "NewLeaseDuration"), r.later_lease);
            f.finish();
        }

        {
            // An HTTP failure without an error code is no success: it is reported with its status.
            upnp_fixture f;
            f.igd.queue("AddPortMapping", fake_igd::http_reply("", "404 Not Found", ""));
            f.start();
            f.client->add_mapping(portmap_protocol::tcp, 6881, client_endpoint(6881));
            ASSERT_TRUE(f.reports(1));
            EXPECT_EQ(f.callback.reports[0].ec, error_code(404, http_category()));
            EXPECT_EQ(f.callback.reports[0].port, 0);
            EXPECT_TRUE(f.callback.logged("error while adding port map: Not Found"));
            f.finish();
        }

        // A media type that is not XML is neither a success nor an error: nothing is reported.
        upnp_fixture f;
        f.igd.queue("AddPortMapping", fake_igd::http_reply(soap_body(ok), "200 OK", "text/html"));
        f.start();
        f.client->add_mapping(portmap_protocol::tcp, 6881, client_endpoint(6881));
        // There is no report to wait for in this case, so the log line is what shows that the
        // answer has been handled.
        EXPECT_TRUE(f.run_until([&] {
            return f.callback.logged("error while adding port map: invalid content-type, \"text/html\". Expected "
                                     "text/xml or application/soap+xml");
        }));
        EXPECT_TRUE(f.callback.reports.empty());
        f.finish();
    });
}

TEST(upnp, mappings_go_out_whatever_the_external_address_answer_was)
{
    on_private_link([] {
        struct row
        {
            std::string reply;
            char const* line;
        };
        // The first row fails by HTTP status, and the status text is logged although the body has
        // a fault code. In the second the status passes and the code in the body is logged. The
        // last resets the connection, which does not disable the device here, unlike a reset on a
        // mapping request.
        std::vector<row> const rows = {
            {fake_igd::soap_fault(501), "error while getting external IP address: Internal Server Error"},
            {fake_igd::http_reply("<s:Envelope><s:Body><errorCode>402</errorCode></s:Body></s:Envelope>"),
             "error while getting external IP address, code: 402"},
            {fake_igd::soap_reply("GetExternalIPAddress"), "failed to find external IP address in response"},
            {fake_igd::soap_reply("GetExternalIPAddress", "<NewExternalIPAddress>no address</NewExternalIPAddress>"),
             "got router external IP address no address"},
            {fake_igd::reset_reply(), "error while getting external IP address: Connection reset by peer"},
        };
        for (row const& r : rows)
        {
            SCOPED_TRACE(r.line);
            upnp_fixture f;
            f.igd.queue("GetExternalIPAddress", r.reply);
            f.start();
            f.client->add_mapping(portmap_protocol::tcp, 6881, client_endpoint(6881));
            ASSERT_TRUE(f.reports(1));
            // No extra wait is needed: the address is asked for before the mappings, so its
            // outcome is already logged when the mapping's report arrives.
            EXPECT_TRUE(f.callback.logged(r.line));
            // Mapped all the same, at an external address the device never gave.
            EXPECT_FALSE(f.callback.reports[0].ec);
            EXPECT_TRUE(f.callback.reports[0].ip.is_unspecified());
            EXPECT_EQ(f.callback.reports[0].port, 6881);
            f.finish();
        }
    });
}

TEST(upnp, a_transport_error_on_a_mapping_disables_the_device)
{
    on_private_link([] {
        upnp_fixture f;
        f.igd.queue("AddPortMapping", fake_igd::reset_reply());
        f.start();
        f.client->add_mapping(portmap_protocol::tcp, 6881, client_endpoint(6881));
        f.client->add_mapping(portmap_protocol::udp, 6881, client_endpoint(6881));
        // Waits for the prefix and checks the full text afterwards, so a different error message
        // fails at once instead of running into the time limit.
        ASSERT_TRUE(f.run_until([&] { return f.callback.logged_prefix("error while adding port map: "); }));
        EXPECT_TRUE(f.callback.logged("error while adding port map: Connection reset by peer"));
        // Nothing more goes to the device: not the second mapping, not a later one, not the
        // removals at close.
        f.client->add_mapping(portmap_protocol::tcp, 7000, client_endpoint(7000));
        f.client->close();
        f.run_for(300ms);
        EXPECT_EQ(f.igd.requests("AddPortMapping").size(), 1u);
        EXPECT_TRUE(f.igd.requests("DeletePortMapping").empty());
        // Neither the failed mapping nor the ones that were never sent get a report; the log line
        // is the only trace of the failure.
        EXPECT_TRUE(f.callback.reports.empty());
        f.finish();
    });
}

TEST(upnp, close_removes_what_was_sent_and_drops_adds_not_sent_yet)
{
    on_private_link([] {
        upnp_fixture f;
        f.start();
        f.client->add_mapping(portmap_protocol::tcp, 6881, client_endpoint(6881));
        f.client->add_mapping(portmap_protocol::udp, 6882, client_endpoint(6882));
        ASSERT_TRUE(f.reports(2));
        // The device is held busy by a removal, so that the next add waits behind it.
        f.igd.queue("DeletePortMapping", "");
        // Requests to a device go one at a time, so while this removal is unanswered nothing else
        // is sent to it.
        f.client->delete_mapping(port_mapping_t{0});
        ASSERT_TRUE(f.requests("DeletePortMapping", 1));
        // Index 2, not 0: the removal of mapping 0 has not been answered, so its slot is still
        // occupied.
        EXPECT_EQ(static_cast<int>(f.client->add_mapping(portmap_protocol::tcp, 7000, client_endpoint(7000))), 2);
        f.client->close();
        // The held removal ends unanswered; the chain goes on after close with the other sent mapping.
        f.igd.release_held();
        ASSERT_TRUE(f.requests("DeletePortMapping", 2));
        ASSERT_TRUE(f.reports(4));
        f.run_for(300ms);
        std::vector<std::string> const deletes = f.igd.requests("DeletePortMapping");
        ASSERT_EQ(deletes.size(), 2u);
        EXPECT_EQ(element(deletes[1], "NewExternalPort"), "6882");
        EXPECT_EQ(element(deletes[1], "NewProtocol"), "UDP");
        // The add that never went out is neither sent nor removed.
        EXPECT_EQ(f.igd.requests("AddPortMapping").size(), 2u);
        // Looks through all requests of every kind, so port 7000 would be found in an addition as
        // well as in a removal.
        for (auto const& [kind, request] : f.igd.received)
            EXPECT_EQ(request.find("<NewExternalPort>7000<"), std::string::npos) << kind;
        // A removal that got no answer is reported with no HTTP status.
        EXPECT_EQ(f.callback.reports[2].ec, error_code(-1, http_category()));
        EXPECT_FALSE(f.callback.reports[3].ec);
        // Two additions and two removals. The addition dropped by close is not reported either.
        EXPECT_EQ(f.callback.reports.size(), 4u);
        f.finish();
    });
}

TEST(upnp, renews_at_three_quarters_of_the_lease)
{
    on_private_link([] {
        // A unit of a millisecond: the 3600-unit lease is renewed 2.7 s after it was granted.
        upnp_fixture f(1ms);
        f.start();
        // Taken before the request: the grant comes later, and this thread may see it later still.
        auto const asked = std::chrono::steady_clock::now();
        f.client->add_mapping(portmap_protocol::tcp, 6881, client_endpoint(6881));
        ASSERT_TRUE(f.reports(1));
        ASSERT_TRUE(f.requests("AddPortMapping", 2));
        // Three quarters of 3600 units is 2700 units, or 2700 ms at this scale. Since the clock
        // was read before the request, a slow machine can only lengthen the measured time.
        EXPECT_GE(std::chrono::steady_clock::now() - asked, 2700ms);
        ASSERT_TRUE(f.reports(2));
        EXPECT_FALSE(f.callback.reports[1].ec);
        // The renewal asks for the same mapping again.
        std::vector<std::string> const adds = f.igd.requests("AddPortMapping");
        EXPECT_EQ(soap_body(adds[0]), soap_body(adds[1]));
        f.finish();
    });
}

TEST(upnp, a_mapping_without_lease_is_never_renewed_and_a_busy_device_does_not_spin_the_timer)
{
    on_private_link([] {
        upnp_fixture f(1ms);
        // Set before start so that the very first request carries it.
        f.settings.set_int(settings_pack::upnp_lease_duration, 0);
        f.start();
        f.client->add_mapping(portmap_protocol::tcp, 6881, client_endpoint(6881));
        ASSERT_TRUE(f.reports(1));
        EXPECT_EQ(element(f.igd.requests("AddPortMapping")[0], "NewLeaseDuration"), "0");
        // On a loaded machine the answer can come after the 30-unit provisional renewal, which sends
        // the mapping once more; every request sent is answered before the device is made busy.
        auto const requests_sent = [&] {
            // Counts the requests sent by their "connecting to" log lines. When that number equals
            // the number of reports, nothing is in flight.
            return std::size_t(std::count_if(f.callback.lines.begin(), f.callback.lines.end(),
                                             [](std::string const& l) { return l.rfind("connecting to ", 0) == 0; }));
        };
        ASSERT_TRUE(f.run_until([&] { return requests_sent() == f.callback.reports.size(); }));
        // Taken as the base because one or more additions may have been sent by now; the checks
        // below allow exactly one more.
        std::size_t const answered = f.igd.requests("AddPortMapping").size();

        // The second mapping's request is held unanswered well past the 30-unit mark at which its
        // renewal is looked at again; meanwhile the device is busy, and the timer must rest.
        f.igd.queue("AddPortMapping", "");
        f.client->add_mapping(portmap_protocol::udp, 6881, client_endpoint(6881));
        ASSERT_TRUE(f.requests("AddPortMapping", answered + 1));
        // RUSAGE_THREAD measures this thread, the one that runs the loop and with it the client's
        // timer. Processor time is used because elapsed time would be a second either way.
        rusage before{};
        ::getrusage(RUSAGE_THREAD, &before);
        f.run_for(1000ms);
        rusage after{};
        ::getrusage(RUSAGE_THREAD, &after);
        // User and system time together in microseconds. The seconds are widened to 64 bits before
        // the multiplication: 1 s of user time and 250000 us of system time give 1250000.
        auto const cpu_us = [](rusage const& u) {
            return std::int64_t(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec
                   + u.ru_stime.tv_usec;
        };
        // Half of the second waited. A timer that keeps firing at once while the device is busy
        // would use nearly all of it, an idle loop very little.
        EXPECT_LT(cpu_us(after) - cpu_us(before), 500000);
        EXPECT_EQ(f.igd.requests("AddPortMapping").size(), answered + 1);
        f.finish();
    });
}

TEST(upnp, fifty_devices_are_kept_and_anonymous_mode_leaves_the_description_out)
{
    on_private_link([] {
        upnp_fixture f;
        f.igd.ssdp_answers.clear();
        f.settings.set_bool(settings_pack::anonymous_mode, true);
        f.start();
        f.client->add_mapping(portmap_protocol::tcp, 6881, client_endpoint(6881));
        // The paths differ while the host and port stay the same, and the client counts each
        // location as a device of its own. One fake gateway can thus stand in for 51 of them.
        auto const notify = [&](int i) {
            f.igd.send_datagram("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nLOCATION: "
                                    + f.igd.location("/d" + std::to_string(i) + ".xml") + "\r\n\r\n",
                                {make_address(test::private_link_client), 1900});
        };
        for (int i = 0; i < 50; ++i) notify(i);
        // The line goes on after the URL, so it is matched by its beginning. Waiting for the
        // fiftieth makes sure the table is full before one more is announced.
        ASSERT_TRUE(f.run_until(
            [&] { return f.callback.logged_prefix("found rootdevice: " + f.igd.location("/d") + "49.xml"); }));
        notify(50);
        std::string const refused = "too many rootdevices: (50). Ignoring " + f.igd.location("/d50.xml");
        EXPECT_TRUE(f.run_until([&] { return f.callback.logged(refused); }));
        // Every kept device maps; none of them learns the mapping's description.
        ASSERT_TRUE(f.reports(50));
        for (std::string const& add : f.igd.requests("AddPortMapping"))
            EXPECT_EQ(element(add, "NewPortMappingDescription"), "");
        f.client->close();
        // The single mapping is reported once for each device: 50 additions, then 50 removals
        // after close.
        EXPECT_TRUE(f.run_until([&] { return f.callback.reports.size() >= 100; }));
        // The refused device's description is never requested.
        EXPECT_EQ(f.igd.requests("GET").size(), 50u);
        f.finish();
    });
}

TEST(upnp, the_table_holds_fifty_mappings)
{
    // Uses neither the fixture nor a private link, so this case also runs where no network
    // namespace can be made. The loop is not run, because indexes are given out within add_mapping
    // itself.
    boost::asio::io_context ioc;
    session_settings settings;
    test::recording_portmap_callback callback{portmap_transport::upnp};
    // Never started: the table works without devices.
    auto client = std::make_shared<upnp>(ioc, settings, callback, make_address_v4("10.77.0.1"),
                                         make_address_v4("255.255.255.0"), "client0", listen_socket_handle());
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(static_cast<int>(client->add_mapping(portmap_protocol::tcp, 1000 + i, client_endpoint(1000 + i))), i);
    // The table is full with indexes 0 to 49, so the fifty-first mapping gets -1.
    EXPECT_EQ(static_cast<int>(client->add_mapping(portmap_protocol::tcp, 2000, client_endpoint(2000))), -1);
    EXPECT_TRUE(callback.logged("too many mappings registered"));
}

} // namespace
} // namespace quillon::aux
