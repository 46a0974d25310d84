// Binding outgoing connections: port ranges, outgoing interfaces in turn, the listen socket a uTP
// connection sends through, and a dial to our own listen endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "quillon/add_torrent_params.hpp"
#include "quillon/aux/polymorphic_socket.hpp"
#include "quillon/aux/single_setting.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/torrent_handle.hpp"
#include "support/running_session.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

using aux::polymorphic_socket;
using aux::session_impl;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using namespace test;

// Checks which local address and port the session gives to an outgoing connection. The bind
// helpers make a TCP or uTP socket inside sync_call, pass it to bind_outgoing_socket and bring
// back only the endpoint and the error. The session keeps its place in the port range and the
// interface list from one bind to the next, so the order of calls on one session matters and each
// case starts with a new one. Where the endpoint cannot show the choice, the log lines do. The
// last test makes a real connection instead.
struct bound
{
    tcp::endpoint ep;
    error_code ec;
};

// Nothing is dialled: the remote address only takes part in choosing the local one. The socket is
// closed when the lambda ends, so a port can be bound again when its turn comes round.
bound bind_tcp(session& s, char const* remote)
{
    return s.sync_call_ret([remote](session_impl& impl) {
        polymorphic_socket sock(aux::tcp_socket(impl.get_context()));
        bound b;
        b.ep = impl.bind_outgoing_socket(sock, make_address(remote), b.ec);
        return b;
    });
}

// A uTP connection sends through one of the session's listen sockets. The endpoint returned is
// therefore that socket's, and if none fits it stays empty and the error is set.
bound bind_utp(session& s, char const* remote)
{
    return s.sync_call_ret([remote](session_impl& impl) {
        polymorphic_socket sock(aux::utp_stream(impl.get_context()));
        bound b;
        b.ep = impl.bind_outgoing_socket(sock, make_address(remote), b.ec);
        return b;
    });
}

// Starts a session with the given settings over the quiet ones.
std::unique_ptr<session> make_session(std::vector<std::pair<int, std::string>> const& strings,
                                      std::vector<std::pair<int, int>> const& ints = {})
{
    settings_pack p = quiet_settings();
    for (auto const& [id, v] : strings) p.set_str(id, v);
    for (auto const& [id, v] : ints) p.set_int(id, v);
    auto s = std::make_unique<session>(session_params(p, {}));
    // The alerts from starting up are dropped here, so the log lines a test pops later come from
    // its own calls.
    drain(*s);
    return s;
}

TEST(session_outgoing, the_port_range_is_used_in_turn)
{
    auto const ses = make_session({{settings_pack::outgoing_interfaces, "127.0.0.1"}},
                                  {{settings_pack::outgoing_port, 6000}, {settings_pack::num_outgoing_ports, 2}});
    session& s = *ses;
    std::vector<int> ports;
    for (int i = 0; i < 4; ++i) ports.push_back(bind_tcp(s, "127.0.0.2").ep.port());
    // The range includes its end: from 6000 with a count of 2 it runs to 6000 + 2, which makes
    // three ports. The fourth bind starts again at 6000.
    EXPECT_EQ(ports, (std::vector<int>{6000, 6001, 6002, 6000}));
    auto const lines = log_lines(pop(s));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), " *** BINDING OUTGOING CONNECTION [ port: 6001 ]"), 1);
}

// The first port and the count add up past the int the cursor is kept in: the range ends there.
TEST(session_outgoing, a_port_range_past_the_largest_int_ends_there)
{
    // The first port is 2147483646, and adding the count of 2147483647 would overflow an int. With
    // the end held at the largest int only two values remain, so the third bind is back at the
    // first.
    int const largest = std::numeric_limits<int>::max();
    auto const ses =
        make_session({}, {{settings_pack::outgoing_port, largest - 1}, {settings_pack::num_outgoing_ports, largest}});
    session& s = *ses;
    // The results are ignored because an endpoint holds a port of 16 bits, too small for these
    // values. The log line shows the number as the session counted it.
    for (int i = 0; i < 3; ++i) bind_tcp(s, "127.0.0.2");
    std::vector<std::string> binds;
    for (std::string const& line : log_lines(pop(s)))
        if (line.starts_with(" *** BINDING OUTGOING CONNECTION")) binds.push_back(line);
    EXPECT_EQ(binds, (std::vector<std::string>{" *** BINDING OUTGOING CONNECTION [ port: 2147483646 ]",
                                               " *** BINDING OUTGOING CONNECTION [ port: 2147483647 ]",
                                               " *** BINDING OUTGOING CONNECTION [ port: 2147483646 ]"}));
}

TEST(session_outgoing, interfaces_in_turn)
{
    struct row
    {
        char const* interfaces;
        char const* remote;
        std::vector<char const*> addresses;
        error_code ec;
    };
    std::vector<row> const rows = {
        {"127.0.0.1,lo", "127.0.0.2", {"127.0.0.1", "127.0.0.1", "127.0.0.1"}, {}},
        {"0.0.0.0", "::1", {"::"}, {}},
        {"no-such-device-q", "127.0.0.2", {"0.0.0.0"}, make_error_code(boost::system::errc::no_such_device)},
        {"", "127.0.0.2", {"0.0.0.0"}, {}},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.interfaces);
        auto const ses = make_session({{settings_pack::outgoing_interfaces, r.interfaces}});
        session& s = *ses;
        // One bind for each expected address, all on the same session, so that the turn moves on
        // between them.
        for (char const* want : r.addresses)
        {
            bound const b = bind_tcp(s, r.remote);
            EXPECT_EQ(b.ep.address(), make_address(want));
            EXPECT_EQ(b.ec, r.ec) << b.ec.message();
        }
    }
}

TEST(session_outgoing, utp_takes_the_listen_socket_that_reaches_the_peer)
{
    struct row
    {
        char const* listen;
        char const* remote;
        bool found;
    };
    row const rows[] = {
        {"127.0.0.1:0l", "127.0.0.9", true},   // inside the local network's subnet
        {"127.0.0.1:0l", "8.8.8.8", false},    // only local sockets: no gateway
        {"127.0.0.1:0", "8.8.8.8", true},      // a non-local socket is a gateway
        {"127.0.0.1:0", "2001:db8::1", false}, // no socket of the family
        {"127.0.0.1:0s", "127.0.0.9", false},  // the other transport
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(std::string(r.listen) + " -> " + r.remote);
        auto const ses = make_session({{settings_pack::listen_interfaces, r.listen}});
        session& s = *ses;
        bound const b = bind_utp(s, r.remote);
        if (r.found)
        {
            EXPECT_FALSE(b.ec);
            // Each row names one listen interface, so the first listen socket is the one expected.
            // Its port was picked by the system and has to be read from the session.
            EXPECT_EQ(b.ep,
                      s.sync_call_ret([](session_impl& impl) { return impl.listen_sockets()[0]->local_endpoint; }));
        }
        else
        {
            EXPECT_EQ(b.ec, make_error_code(boost::system::errc::not_supported));
            // On failure the endpoint must be untouched, so a caller cannot take it for a bound
            // one.
            EXPECT_EQ(b.ep, tcp::endpoint());
        }
    }
}

TEST(session_outgoing, bound_addresses_must_be_outgoing_interfaces)
{
    // One entry is a device and the other an address, since an address may pass either by being
    // listed itself or by belonging to a listed device.
    auto const ses = make_session({{settings_pack::outgoing_interfaces, "lo,10.0.0.5"}});
    session& s = *ses;
    auto verify = [&](char const* a) {
        return s.sync_call_ret([a](session_impl& impl) {
            error_code ec;
            return impl.verify_bound_address(make_address(a), false, ec);
        });
    };
    EXPECT_TRUE(verify("10.0.0.5"));
    // Not listed, but on a listed device.
    EXPECT_TRUE(verify("127.0.0.1"));
    EXPECT_FALSE(verify("10.0.0.6"));
}

TEST(session_outgoing, an_unparsable_list_is_logged)
{
    auto const ses = make_session({});
    session& s = *ses;
    // Set on a running session, after the start-up alerts were drained. The log repeats the value
    // as it stands, so its leading space follows the one after the colon and two appear in the
    // expected line.
    apply_now(s, aux::single_setting(settings_pack::outgoing_interfaces, " , "));
    auto const lines = log_lines(pop(s));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR: failed to parse outgoing interface list:  , "), 1);
}

// Over either transport a dial to our own listen endpoint ends as a connection to ourselves, long
// before a connect timeout: over uTP our own SYN comes back to the dialling socket.
TEST(session_outgoing, a_dial_to_our_own_listen_endpoint_ends_as_a_connection_to_ourselves)
{
    using namespace std::chrono_literals;
    for (bool const utp : {false, true})
    {
        SCOPED_TRACE(utp ? "uTP" : "TCP");
        settings_pack p = quiet_settings_without_logs();
        // Just one transport is on, in both directions. The session can neither fall back to the
        // other one nor refuse its own incoming connection for its transport.
        p.set_bool(settings_pack::enable_outgoing_utp, utp);
        p.set_bool(settings_pack::enable_incoming_utp, utp);
        p.set_bool(settings_pack::enable_outgoing_tcp, !utp);
        p.set_bool(settings_pack::enable_incoming_tcp, !utp);
        session s(session_params(p, {}));
        temp_folder const dir;
        add_torrent_params atp;
        atp.info_hashes.v1 = sha1_hash("a torrent we dial to");
        atp.save_path = dir.path();
        // Without these flags the torrent starts at once and doesn't wait for the queue, so it is
        // free to dial the peer given below.
        atp.flags &= ~(torrent_flags::paused | torrent_flags::auto_managed);
        torrent_handle const t = s.add_torrent(atp);
        t.connect_peer({make_address("127.0.0.1"), s.listen_port()});

        // A bound on a hang, well below the connect timeout of 15 s.
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        std::vector<socket_type_t> ended;
        // Disconnects for other reasons are passed over, and the loop ends with the first one that
        // reports a connection to ourselves.
        while (ended.empty() && std::chrono::steady_clock::now() < deadline)
        {
            s.wait_for_alert(200ms);
            for (auto const* a : alerts_of<peer_disconnected_alert>(pop(s)))
                if (a->error == errors::make_error_code(errors::self_connection)) ended.push_back(a->socket_type);
        }
        ASSERT_FALSE(ended.empty());
        // The type in the alert confirms that the connection really went over the transport this
        // round is about.
        EXPECT_EQ(ended.front(), utp ? socket_type_t::utp : socket_type_t::tcp);
    }
}

} // namespace
} // namespace quillon
