// Opening listen sockets, reconciling them with the settings, and the ports and routes they answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quillon/aux/external_ip.hpp"
#include "quillon/aux/single_setting.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/network_alerts.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/peer_info.hpp"
#include "quillon/portmap.hpp"
#include "support/running_session.hpp"

namespace quillon {
namespace {

using aux::listen_socket_t;
using aux::session_impl;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using namespace test;
namespace lflags = aux::listen_socket_flags;

using sockets = std::vector<std::shared_ptr<listen_socket_t>>;

// Copies the shared pointers out of the session, so a test that holds the result keeps those
// socket objects alive even after the session has dropped them. A test that expects a socket to
// expire has to clear its copy first.
sockets listen_sockets(session& s)
{
    return s.sync_call_ret([](session_impl& impl) { return impl.listen_sockets(); });
}

// The tests read this counter before and after a reconcile to tell whether the run changed the set
// of sockets: a run that keeps all of them leaves it as it was.
int version(session& s)
{
    return s.sync_call_ret([](session_impl& impl) { return impl.listen_socket_version(); });
}

settings_pack listening_on(std::string const& interfaces)
{
    return aux::single_setting(settings_pack::listen_interfaces, interfaces);
}

// Matches the start of a line only, so a caller can leave out a tail it can't foresee, such as a
// port the system chose or an error text.
bool has_line(std::vector<std::string> const& lines, std::string const& prefix)
{
    return std::any_of(lines.begin(), lines.end(), [&](std::string const& l) { return l.starts_with(prefix); });
}

// A port some other socket holds for the test's duration.
struct occupied_port
{
    // Has to be declared before the acceptor: members are built in this order and destroyed in
    // reverse, and the acceptor needs its context for its whole life.
    boost::asio::io_context ioc;
    // Port 0 makes the system choose a free port, and this constructor opens, binds and listens at
    // once. From then on a TCP bind to the same address and port fails with address_in_use, which
    // the tests below rely on.
    tcp::acceptor acceptor{ioc, tcp::endpoint(make_address("127.0.0.1"), 0)};
    int port() const { return acceptor.local_endpoint().port(); }
};

// The count depends on the machine, for example on whether the loopback device has an IPv6 address
// as well, so the expected number of sockets for "lo:0" is worked out at run time.
std::size_t loopback_addresses()
{
    boost::asio::io_context ioc;
    error_code ec;
    auto const ifs = aux::list_interfaces(ioc, ec);
    return std::size_t(
        std::count_if(ifs.begin(), ifs.end(), [](aux::ip_interface const& i) { return i.name == "lo"; }));
}

TEST(session_listen_sockets, tcp_and_udp_share_the_port_the_system_chose)
{
    session s(quiet_params());
    flush(s);
    auto const alerts = pop(s);
    auto const ls = listen_sockets(s);
    ASSERT_EQ(ls.size(), 1u);
    int const port = ls[0]->local_endpoint.port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(ls[0]->udp->sock.local_port(), port);
    // requested_port keeps what the setting asked for, here 0, while local_endpoint holds the port
    // really bound. The two must stay apart, because a later reconcile matches sockets by the
    // requested port.
    EXPECT_EQ(ls[0]->requested_port, 0);
    EXPECT_EQ(ls[0]->flags, lflags::accept_incoming);
    EXPECT_EQ(s.sync_call_ret([](session_impl& impl) { return impl.listen_port(); }), port);
    EXPECT_TRUE(s.sync_call_ret([](session_impl& impl) { return impl.has_listen_sockets(); }));

    auto const succeeded = alerts_of<listen_succeeded_alert>(alerts);
    // One listen_socket_t covers both transports but posts an alert for each, TCP before UDP.
    ASSERT_EQ(succeeded.size(), 2u);
    EXPECT_EQ(succeeded[0]->socket_type, socket_type_t::tcp);
    EXPECT_EQ(succeeded[1]->socket_type, socket_type_t::udp);
    EXPECT_EQ(succeeded[0]->port, port);
    EXPECT_EQ(succeeded[1]->port, port);
    EXPECT_TRUE(has_line(log_lines(alerts), " listening on: 127.0.0.1 TCP port: " + std::to_string(port)));
}

TEST(session_listen_sockets, a_taken_port_moves_on_and_keeps_the_requested_port)
{
    occupied_port taken;
    struct row
    {
        int retries;
        bool fallback;
        bool opens;
    };
    // The rows cover the ways out of a taken port: 10 retries without the fallback search the
    // ports that follow, 0 retries with the fallback take a port from the system, and with neither
    // of them no socket opens.
    for (row const r : {row{10, false, true}, row{0, true, true}, row{0, false, false}})
    {
        settings_pack p = quiet_settings();
        p.set_str(settings_pack::listen_interfaces, "127.0.0.1:" + std::to_string(taken.port()));
        p.set_int(settings_pack::max_retry_port_bind, r.retries);
        p.set_bool(settings_pack::listen_system_port_fallback, r.fallback);
        // Each row gets its own session, which ends with the iteration, while the occupied port
        // stays held across all rows.
        session s(session_params(p, {}));
        flush(s);
        auto const alerts = pop(s);
        auto const ls = listen_sockets(s);
        SCOPED_TRACE(r.retries);
        if (!r.opens)
        {
            EXPECT_TRUE(ls.empty());
            auto const failed = alerts_of<listen_failed_alert>(alerts);
            // The failed bind is reported once, for TCP; there is no second alert for the UDP half
            // that was never opened.
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0]->op, operation_t::sock_bind);
            EXPECT_EQ(failed[0]->error, boost::asio::error::address_in_use);
            EXPECT_EQ(failed[0]->socket_type, socket_type_t::tcp);
            EXPECT_TRUE(has_line(log_lines(alerts), "giving up on binding listen sockets"));
            continue;
        }
        ASSERT_EQ(ls.size(), 1u);
        EXPECT_NE(ls[0]->local_endpoint.port(), taken.port());
        EXPECT_EQ(ls[0]->requested_port, taken.port());
        // Only the retry row has a known range: if the taken port is 40000, the socket must land
        // on 40001 to 40010. A port from the system fallback may lie anywhere, even below the
        // taken one, so for that row only the inequality above is checked.
        if (r.retries > 0)
        {
            EXPECT_GT(ls[0]->local_endpoint.port(), taken.port());
            EXPECT_LE(ls[0]->local_endpoint.port(), taken.port() + 10);
            EXPECT_TRUE(has_line(log_lines(alerts),
                                 "failed to bind listen socket to: 127.0.0.1:" + std::to_string(taken.port())));
        }
        // Matching goes by the requested port, so the moved socket is kept.
        int const v = version(s);
        s.sync_call([](session_impl& impl) { impl.reopen_listen_sockets(false); });
        EXPECT_EQ(version(s), v);
        // Compares shared pointers, so it proves that the very same socket object was kept and not
        // replaced by an equal one.
        EXPECT_EQ(listen_sockets(s)[0], ls[0]);
    }
}

// UDP cannot have the port TCP took: UDP moves on, and TCP starts over on UDP's port.
TEST(session_listen_sockets, tcp_follows_udp_off_a_port_only_udp_has_taken)
{
    boost::asio::io_context ioc;
    // TCP and UDP have separate port spaces, so holding this port for UDP leaves it free for TCP.
    // The session's TCP bind therefore succeeds at first and the conflict shows only when UDP
    // follows.
    boost::asio::ip::udp::socket taken(ioc, boost::asio::ip::udp::endpoint(make_address("127.0.0.1"), 0));
    int const port = taken.local_endpoint().port();
    settings_pack p = quiet_settings();
    p.set_str(settings_pack::listen_interfaces, "127.0.0.1:" + std::to_string(port));
    p.set_int(settings_pack::max_retry_port_bind, 10);
    session s(session_params(p, {}));
    flush(s);
    auto const alerts = pop(s);
    auto const ls = listen_sockets(s);
    ASSERT_EQ(ls.size(), 1u);
    int const moved = ls[0]->local_endpoint.port();
    // With port 40000 taken and 40001 free, TCP binds 40000, UDP fails there and moves to 40001,
    // and TCP is then bound again on 40001. Both end on one port above the requested one.
    EXPECT_GT(moved, port);
    EXPECT_LE(moved, port + 10);
    EXPECT_EQ(ls[0]->udp->sock.local_port(), moved);
    EXPECT_EQ(ls[0]->requested_port, port);
    EXPECT_TRUE(has_line(log_lines(alerts), "TCP and UDP sockets bound to different ports, starting over"));
    // Starting over is part of a successful opening, so it shows up in the log but not as a
    // failure alert.
    EXPECT_TRUE(alerts_of<listen_failed_alert>(alerts).empty());
}

TEST(session_listen_sockets, reconciling_keeps_what_is_unchanged_and_replaces_the_rest)
{
    session s(quiet_params());
    // Removes the alerts from the session's first opening; otherwise the check for no
    // listen_succeeded_alert below would see those.
    drain(s);
    auto first = listen_sockets(s);
    int const v = version(s);

    // Unchanged: nothing opened, closed or posted.
    s.sync_call([](session_impl& impl) {
        impl.reopen_listen_sockets(false);
        impl.reopen_listen_sockets(false);
    });
    EXPECT_TRUE(alerts_of<listen_succeeded_alert>(pop(s)).empty());
    EXPECT_EQ(version(s), v);
    EXPECT_EQ(listen_sockets(s), first);

    // A changed item: a new socket, a new serial, the old handle expires.
    aux::listen_socket_handle const old_handle(first[0]);
    // Read now, because the socket object may be gone once the vector is cleared on the next line.
    std::uint32_t const old_serial = first[0]->serial;
    // These shared pointers would keep the old socket alive, and old_handle.get() would then still
    // find it after the session had let it go.
    first.clear();
    // Address and port are the same as before; only the l suffix is new, and it adds the
    // local_network flag. A difference in flags alone is enough to have the socket replaced.
    apply_now(s, listening_on("127.0.0.1:0l"));
    auto const second = listen_sockets(s);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_GT(second[0]->serial, old_serial);
    EXPECT_EQ(second[0]->flags, lflags::accept_incoming | lflags::local_network);
    // One socket was closed and another opened, yet the version rises by one: it counts the
    // reconcile that changed something, not the single sockets.
    EXPECT_EQ(version(s), v + 1);
    EXPECT_EQ(old_handle.get(), nullptr);
    auto const alerts = pop(s);
    EXPECT_EQ(alerts_of<listen_succeeded_alert>(alerts).size(), 2u);
    EXPECT_TRUE(has_line(log_lines(alerts), "closing listen socket for 127.0.0.1:"));
}

TEST(session_listen_sockets, settings_to_sockets)
{
    struct row
    {
        char const* interfaces;
        std::size_t sockets;
        std::size_t failed;
        std::vector<std::string> lines;
    };
    // Only an item that can't be parsed costs a listen_failed_alert, and it doesn't stop the valid
    // item beside it from opening. An empty setting or an unknown device leaves the session
    // without sockets and is told in the log alone. Two items with the same address and port 0
    // don't collide, as the system gives each its own port.
    std::vector<row> const rows = {
        {"127.0.0.1:0,127.0.0.1:0s", 2, 0, {}},
        {"127.0.0.1:0,127.0.0.1:bad", 1, 1, {"update listen interfaces: 127.0.0.1:0,127.0.0.1:bad"}},
        {"", 0, 0, {"no listen sockets", "giving up on binding listen sockets"}},
        {"no-such-device-q:0", 0, 0, {"no listen sockets"}},
        // One socket per address of the loopback device.
        {"lo:0",
         loopback_addresses(),
         0,
         {"attempting to open listen socket to: 127.0.0.1:0 on device: lo local-network accept-incoming expanded-ip"}},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.interfaces);
        session s(quiet_params());
        // The session starts with a socket of its own; draining first makes sure the alerts
        // checked below come from the row's setting.
        drain(s);
        apply_now(s, listening_on(r.interfaces));
        auto const alerts = pop(s);
        auto const ls = listen_sockets(s);
        EXPECT_EQ(ls.size(), r.sockets);
        auto const failed = alerts_of<listen_failed_alert>(alerts);
        ASSERT_EQ(failed.size(), r.failed);
        for (auto const* f : failed)
        {
            EXPECT_EQ(f->op, operation_t::parse_address);
            EXPECT_EQ(f->error, errors::make_error_code(errors::invalid_port));
            // The alert names the single item that failed, not the whole setting it was part of.
            EXPECT_STREQ(f->listen_interface(), "127.0.0.1:bad");
        }
        for (std::string const& line : r.lines) EXPECT_TRUE(has_line(log_lines(alerts), line)) << line;
        EXPECT_EQ(s.sync_call_ret([](session_impl& impl) { return impl.has_listen_sockets(); }), r.sockets > 0);
    }
}

TEST(session_listen_sockets, listen_ports_by_transport)
{
    session s(quiet_params());
    apply_now(s, listening_on("127.0.0.1:0s,127.0.0.1:0"));
    auto const ls = listen_sockets(s);
    ASSERT_EQ(ls.size(), 2u);
    // The order of the sockets is not assumed to follow the order in the setting, so the two are
    // told apart by their ssl field.
    auto const& tls = ls[0]->ssl == aux::transport::ssl ? ls[0] : ls[1];
    auto const& plain = ls[0]->ssl == aux::transport::ssl ? ls[1] : ls[0];
    EXPECT_EQ(s.sync_call_ret([](session_impl& impl) { return impl.listen_port(); }), plain->local_endpoint.port());
    EXPECT_EQ(s.sync_call_ret([](session_impl& impl) { return impl.ssl_listen_port(); }), tls->local_endpoint.port());
    EXPECT_EQ(s.sync_call_ret([](session_impl& impl) { return impl.listen_port(true, make_address("127.0.0.1")); }),
              tls->local_endpoint.port());
    EXPECT_EQ(s.sync_call_ret([](session_impl& impl) { return impl.listen_port(false, make_address("::1")); }), 0);

    std::vector<std::uint32_t> serials;
    s.sync_call([&](session_impl& impl) {
        impl.for_each_listen_socket([&](aux::listen_socket_handle h) { serials.push_back(h.serial()); });
    });
    EXPECT_EQ(serials.size(), 2u);
}

// The DHT runs one node per socket; a torrent of the other transport announces the port of that
// transport's socket on the node's address, or the node's own where the address has no such socket.
TEST(session_listen_sockets, the_dht_announces_the_port_of_the_asked_transport_on_the_same_address)
{
    session s(quiet_params());
    apply_now(s, listening_on("127.0.0.1:0s,127.0.0.1:0,127.0.0.2:0"));
    auto const ls = listen_sockets(s);
    ASSERT_EQ(ls.size(), 3u);
    // Finds the socket by address and transport and returns a null pointer if there is none; the
    // ASSERT_TRUE below has to pass before the results are dereferenced.
    auto const on = [&](char const* a, std::uint8_t transport) {
        auto const it = std::find_if(ls.begin(), ls.end(), [&](auto const& l) {
            return l->local_endpoint.address() == make_address(a) && l->ssl == transport;
        });
        return it != ls.end() ? *it : nullptr;
    };
    auto const tls = on("127.0.0.1", aux::transport::ssl);
    auto const plain = on("127.0.0.1", aux::transport::plaintext);
    auto const alone = on("127.0.0.2", aux::transport::plaintext);
    ASSERT_TRUE(tls && plain && alone);
    struct row
    {
        std::shared_ptr<listen_socket_t> node;
        bool ssl;
        std::shared_ptr<listen_socket_t> announced;
    };
    for (row const& r : {row{plain, false, plain}, row{plain, true, tls}, row{tls, false, plain}, row{tls, true, tls},
                         row{alone, true, alone}})
    {
        int const port = s.sync_call_ret(
            [&](session_impl& impl) { return impl.get_listen_port(r.ssl, aux::listen_socket_handle(r.node)); });
        EXPECT_EQ(port, r.announced->local_endpoint.port())
            << r.node->local_endpoint << (r.ssl ? " asked for SSL" : " asked for plain");
    }
    // An empty handle stands for no node at all and gives 0.
    EXPECT_EQ(s.sync_call_ret([](session_impl& impl) { return impl.get_listen_port(true, {}); }), 0);
}

// Peers connect to the announced port over TCP: a router that maps the UDP port elsewhere does not
// change it.
TEST(session_listen_sockets, the_dht_announces_the_mapped_tcp_port)
{
    session s(quiet_params());
    apply_now(s, listening_on("127.0.0.1:0"));
    auto const ls = listen_sockets(s);
    ASSERT_EQ(ls.size(), 1u);
    int const port = s.sync_call_ret([&](session_impl& impl) {
        auto const natpmp = std::size_t(portmap_transport::natpmp);
        // Stands in for a router's answer. The TCP and UDP numbers differ from each other so that
        // the result shows which mapping was read, and a mapped TCP port has to win over the port
        // the socket is bound to locally.
        ls[0]->tcp_mappings[natpmp].port = 7000;
        ls[0]->udp_mappings[natpmp].port = 8000;
        return impl.get_listen_port(false, aux::listen_socket_handle(ls[0]));
    });
    EXPECT_EQ(port, 7000);
}

TEST(session_listen_sockets, a_proxy_leaves_one_udp_only_socket_that_routes_everything)
{
    // This acceptor takes no part in the SOCKS5 protocol, so the session has a proxy configured
    // that never answers. The socket checks below hold without a working proxy.
    occupied_port closed_proxy;
    settings_pack p = quiet_settings();
    p.set_int(settings_pack::proxy_type, settings_pack::socks5);
    p.set_str(settings_pack::proxy_hostname, "127.0.0.1");
    p.set_int(settings_pack::proxy_port, closed_proxy.port());
    p.set_bool(settings_pack::proxy_peer_connections, true);
    session s(session_params(p, {}));
    drain(s);
    auto const ls = listen_sockets(s);
    ASSERT_EQ(ls.size(), 1u);
    // An exact comparison: accept_incoming must not be set beside proxy, which agrees with the
    // missing acceptor on the next line.
    EXPECT_EQ(ls[0]->flags, lflags::proxy);
    EXPECT_EQ(ls[0]->acceptor, nullptr);
    EXPECT_EQ(ls[0]->local_endpoint.address(), make_address("0.0.0.0"));
    EXPECT_NE(ls[0]->local_endpoint.port(), 0);
    EXPECT_TRUE(ls[0]->can_route(make_address("8.8.8.8")));
    // The socket is bound to an IPv4 wildcard address, yet it must claim IPv6 targets too, since
    // the proxy flag replaces the usual routing by local address.
    EXPECT_TRUE(ls[0]->can_route(make_address("2001:db8::1")));
    EXPECT_EQ(s.sync_call_ret([](session_impl& impl) { return impl.ssl_listen_port(); }), 0);
    // The UDP half does have a port, as checked above, but nothing accepts connections, so neither
    // listen port may be reported.
    EXPECT_EQ(s.sync_call_ret([](session_impl& impl) { return impl.listen_port(); }), 0);

    // The pseudo-endpoint counts as a change on every run.
    int const v = version(s);
    s.sync_call([](session_impl& impl) { impl.reopen_listen_sockets(false); });
    EXPECT_EQ(version(s), v + 1);
}

TEST(session_listen_sockets, external_address_change_logs_alerts_and_forgets_peer_ranks)
{
    session s(quiet_params());
    // The test keeps its own reference to the torrent because peer is a plain pointer obtained
    // from it and is read until the last line. Being declared after the session, the torrent
    // reference is released before the session is destroyed.
    std::shared_ptr<aux::torrent> t;
    aux::torrent_peer* peer = nullptr;
    s.sync_call([&](session_impl& impl) {
        // The literal is exactly 20 characters long, the size of a SHA-1 hash.
        t = std::make_shared<aux::torrent>(impl, false, magnet_params(info_hash_t(sha1_hash("rank-test-info-hash!"))));
        t->start();
        impl.insert_torrent(t->info_hashes(), t);
        peer = t->add_peer(tcp::endpoint(make_address("192.0.2.44"), 6881), peer_info::tracker, {});
    });
    ASSERT_NE(peer, nullptr);
    std::uint32_t const rank =
        s.sync_call_ret([&](session_impl& impl) { return peer->rank(impl.external_address(), 6881); });
    // The rank has to be nonzero before the change, or finding 0 at the end would prove nothing.
    EXPECT_NE(rank, 0u);
    drain(s);
    s.sync_call([](session_impl& impl) {
        auto const ls = impl.listen_sockets().front();
        // Goes straight to the step that applies a change, while the two set_external_address
        // calls below it go through the voting first.
        impl.external_address_changed(*ls, make_address("203.0.113.7"), aux::ip_source::tracker,
                                      make_address("198.51.100.1"));
        // A fresh voter takes the first report at once; a refused one changes nothing.
        impl.set_external_address(ls, make_address("203.0.113.8"), aux::ip_source::peer, make_address("192.0.2.1"));
        impl.set_external_address(ls, make_address("10.0.0.8"), aux::ip_source::peer, make_address("192.0.2.2"));
    });
    auto const alerts = pop(s);
    auto const ext = alerts_of<external_ip_alert>(alerts);
    ASSERT_EQ(ext.size(), 2u);
    EXPECT_EQ(ext[0]->external_address, make_address("203.0.113.7"));
    EXPECT_EQ(ext[1]->external_address, make_address("203.0.113.8"));
    auto const slots = s.sync_call_ret([](session_impl& impl) { return impl.external_address(); });
    EXPECT_EQ(slots.external_address(make_address("198.51.100.1")), make_address("203.0.113.8"));
    EXPECT_EQ(slots.external_address(make_address("127.0.0.2")), make_address("127.0.0.1"));
    // No IPv6 socket: both IPv6 slots read ::.
    EXPECT_EQ(slots.external_address(make_address("2001:db8::1")), make_address("::"));
    auto const lines = log_lines(alerts);
    // The telling part is the end of the line, so has_line can't be used here. The type is the
    // number of the source, 8 for the tracker and 4 for the peer in the next check, and a count of
    // 1 also rules out a line logged twice.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](std::string const& l) {
                                return l.starts_with("external address updated for lo ")
                                       && l.ends_with("[ new-ip: 203.0.113.7 type: 8 last-voter: 198.51.100.1 ]");
                            }),
              1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](std::string const& l) {
                                return l.ends_with("[ new-ip: 203.0.113.8 type: 4 last-voter: 192.0.2.1 ]");
                            }),
              1);
    // A rank is computed from the session's external address, so a stored one is stale after a
    // change; 0 means it will have to be computed again.
    EXPECT_EQ(s.sync_call_ret([&](session_impl&) { return peer->peer_rank; }), 0u);
}

TEST(session_listen_sockets, external_udp_port_and_addresses)
{
    session s(quiet_params());
    auto const ls = listen_sockets(s);
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(s.sync_call_ret([](session_impl& impl) { return impl.external_udp_port(make_address("127.0.0.1")); }),
              ls[0]->udp->sock.local_port());
    // An address without a socket gives -1 here, unlike listen_port, which gives 0.
    EXPECT_EQ(s.sync_call_ret([](session_impl& impl) { return impl.external_udp_port(make_address("10.9.9.9")); }), -1);
    auto const ext = s.sync_call_ret([](session_impl& impl) { return impl.external_address(); });
    // No external address has been reported yet, so the socket's own local address is the answer.
    EXPECT_EQ(ext.external_address(make_address("10.1.1.1")), make_address("127.0.0.1"));
}

TEST(session_listen_sockets, the_dscp_setting_marks_both_sockets_and_is_logged_as_set)
{
    session s(quiet_params());
    drain(s);
    // The ECN bits of the setting are cleared on the sockets but shown in the log.
    apply_now(s, aux::single_setting(settings_pack::peer_dscp, 0xb9));
    auto const ls = listen_sockets(s);
    ASSERT_EQ(ls.size(), 1u);
    auto const [tcp_tos, udp_tos] = s.sync_call_ret([&](session_impl&) {
        // Reads the raw IP_TOS byte back from the system, so the test sees what the sockets really
        // carry and not what the session believes it set.
        boost::asio::detail::socket_option::integer<IPPROTO_IP, IP_TOS> t, u;
        ls[0]->acceptor->get_option(t);
        ls[0]->udp->sock.native_socket().get_option(u);
        return std::pair(t.value(), u.value());
    });
    // The ECN field is the low two bits: 0xb9 is 1011 1001 in binary, and clearing them gives 1011
    // 1000, which is 0xb8.
    EXPECT_EQ(tcp_tos, 0xb8);
    EXPECT_EQ(udp_tos, 0xb8);
    auto const lines = log_lines(pop(s));
    std::string const port = std::to_string(ls[0]->local_endpoint.port());
    // The prefix stops before the error text, so this checks the logged value only.
    EXPECT_TRUE(has_line(lines, ">>> SET_DSCP [ tcp (127.0.0.1 " + port + ") value: b9 e: "));
    EXPECT_TRUE(has_line(lines, ">>> SET_DSCP [ udp (127.0.0.1 " + port + ") value: b9 e: "));
}

// A socket that can no longer tell its own address, as while the session shuts down, is only
// logged: the UDP socket is still marked.
TEST(session_listen_sockets, a_closed_acceptor_is_logged_and_the_dscp_setting_goes_on)
{
    session s(quiet_params());
    drain(s);
    auto const ls = listen_sockets(s);
    ASSERT_EQ(ls.size(), 1u);
    // Closed behind the session's back, so when the setting is applied the acceptor has no local
    // endpoint to give.
    s.sync_call([&](session_impl&) { ls[0]->acceptor->close(); });
    EXPECT_NO_THROW(apply_now(s, aux::single_setting(settings_pack::peer_dscp, 0xb8)));
    auto const alerts = pop(s);
    // The failure must not surface as a session error either; the log line is its only trace.
    EXPECT_TRUE(std::none_of(alerts.begin(), alerts.end(),
                             [](alert const* a) { return a->type() == session_error_alert::alert_type; }));
    auto const lines = log_lines(alerts);
    // Taken from the endpoint stored in the listen socket, which still holds the old port after
    // the acceptor is closed.
    std::string const port = std::to_string(ls[0]->local_endpoint.port());
    EXPECT_TRUE(has_line(lines, ">>> SET_DSCP [ tcp (0.0.0.0 0) value: b8 e: Bad file descriptor ]"));
    EXPECT_TRUE(has_line(lines, ">>> SET_DSCP [ udp (127.0.0.1 " + port + ") value: b8 e: Success ]"));
}

TEST(session_listen_sockets, abort_closes_every_listen_socket)
{
    // Declared outside the block so that the socket objects outlive the session. They are then
    // seen to be closed by the session's shutdown itself, not by their own destructors.
    sockets ls;
    {
        session s(quiet_params());
        ls = listen_sockets(s);
        ASSERT_EQ(ls.size(), 1u);
    }
    EXPECT_FALSE(ls[0]->acceptor->is_open());
    EXPECT_TRUE(ls[0]->udp->sock.is_closed());
}

} // namespace
} // namespace quillon
