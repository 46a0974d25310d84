// The network alerts: constants, exact messages, older numberings, refusals and queue growth.
#include "quillon/network_alerts.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "alerts/alert_test_support.hpp"
#include "alerts/named_torrent.hpp"
#include "quillon/aux/alert_manager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quillon {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using test::base_kind;
using test::describe;

// A torrent with a v1 and a v2 hash, so messages show the v2 digits.
std::shared_ptr<test::stand_in> hybrid_abcdef_torrent()
{
    // The two hashes share no leading digits, so a message showing 111111 in place of abcdef would
    // give away the wrong choice of hash.
    return test::named_torrent(info_hash_t(test::digest_from_hex("1111111111111111111111111111111111111111"),
                                           test::digest_from_hex<sha256_hash>(
                                               "abcdef0000000000000000000000000000000000000000000000000000000000")),
                               "stand-in");
}

using network_alerts = test::alert_test<hybrid_abcdef_torrent>;

// The rows also pin how category and base class differ: incoming_connection_alert is in the peer
// category but derives from the plain alert, because it has no torrent or peer id to carry, while
// lsd_peer_alert is a peer alert in both senses.
TEST_F(network_alerts, every_class_reports_its_constants)
{
    namespace c = alert_category;
    // Default endpoints, addresses and error codes are enough here, since only the constants of
    // each class are compared and not the text. Two classes combine two categories, such as error
    // and status for a failed listen, so a subscriber to either one is meant to match.
    test::class_row const rows[] = {
        describe<udp_error_alert>(46, "udp_error", c::error, 0, base_kind::alert, arena, udp::endpoint(),
                                  operation_t::sock_read, error_code()),
        describe<external_ip_alert>(47, "external_ip", c::status, 0, base_kind::alert, arena, address()),
        describe<listen_failed_alert>(48, "listen_failed", c::error | c::status, 2, base_kind::alert, arena, "eth0",
                                      operation_t::enum_if, error_code(), socket_type_t::tcp),
        describe<listen_succeeded_alert>(49, "listen_succeeded", c::status, 2, base_kind::alert, arena, tcp::endpoint(),
                                         socket_type_t::tcp),
        describe<portmap_error_alert>(50, "portmap_error", c::error | c::port_mapping, 0, base_kind::alert, arena,
                                      port_mapping_t(0), portmap_transport::upnp, error_code(), address()),
        describe<portmap_alert>(51, "portmap", c::port_mapping, 0, base_kind::alert, arena, port_mapping_t(0), 1,
                                portmap_transport::natpmp, portmap_protocol::tcp, address()),
        describe<lsd_peer_alert>(60, "lsd_peer", c::peer, 0, base_kind::peer, arena, h, tcp::endpoint()),
        describe<incoming_connection_alert>(66, "incoming_connection", c::peer, 0, base_kind::alert, arena,
                                            socket_type_t::utp, tcp::endpoint()),
        describe<i2p_alert>(77, "i2p", c::error, 0, base_kind::alert, arena, error_code()),
        describe<lsd_error_alert>(82, "lsd_error", c::error, 0, base_kind::alert, arena, error_code(), address()),
        describe<socks5_alert>(96, "socks5", c::error, 0, base_kind::alert, arena, tcp::endpoint(),
                               operation_t::connect, error_code()),
    };
    for (auto const& row : rows) test::check_class(row);
}

// The cases cover both address families, because they print differently: an IPv6 address with a
// port gets brackets, while a bare one, as in the external IP message, does not. The UDP error
// prints only the address and leaves the port out.
TEST_F(network_alerts, messages)
{
    error_code const invalid_port = errors::invalid_port;
    // Longer than the 299 characters a listen failure may print. The text before the device name
    // takes 32 of them, so 267 of the 500 letters remain and everything after the name is lost.
    std::string const long_interface(500, 'i');
    address const local = make_address("192.168.1.10");
    tcp::endpoint const v4(make_address("10.0.0.1"), 6881);
    tcp::endpoint const v6(make_address("2001:db8::1"), 443);

    test::message_case const cases[] = {
        {std::make_shared<udp_error_alert>(arena, udp::endpoint(make_address("::1"), 6881), operation_t::sock_read,
                                           invalid_port),
         "UDP error: invalid port from: ::1 op: sock_read"},
        {std::make_shared<udp_error_alert>(arena, udp::endpoint(make_address("1.2.3.4"), 1), operation_t::alloc_recvbuf,
                                           test::long_error()),
         "UDP error: " + long_text + " from: 1.2.3.4 op: alloc_recvbuf"},
        {std::make_shared<external_ip_alert>(arena, make_address("2001:db8::7")), "external IP received: 2001:db8::7"},
        {std::make_shared<listen_failed_alert>(arena, "X", address_v4::any(), 0, operation_t::parse_address,
                                               invalid_port, socket_type_t::tcp),
         "listening on 0.0.0.0:0 (device: X) failed: [parse_address] [TCP] invalid port"},
        {std::make_shared<listen_failed_alert>(arena, "eth0", v6, operation_t::sock_bind, invalid_port,
                                               socket_type_t::utp_ssl),
         "listening on [2001:db8::1]:443 (device: eth0) failed: [sock_bind] [SSL/uTP] invalid port"},
        {std::make_shared<listen_failed_alert>(arena, "i2p", operation_t::sock_accept, invalid_port,
                                               socket_type_t::i2p),
         "listening on 0.0.0.0:0 (device: i2p) failed: [sock_accept] [I2P] invalid port"},
        // Over-long: cut to 299 characters.
        {std::make_shared<listen_failed_alert>(arena, long_interface, operation_t::enum_if, invalid_port,
                                               socket_type_t::tcp),
         ("listening on 0.0.0.0:0 (device: " + long_interface).substr(0, 299)},
        {std::make_shared<listen_succeeded_alert>(arena, tcp::endpoint(address_v4::any(), 6881), socket_type_t::tcp),
         "successfully listening on [TCP] 0.0.0.0:6881"},
        {std::make_shared<listen_succeeded_alert>(arena, v6, socket_type_t::utp_ssl),
         "successfully listening on [SSL/uTP] [2001:db8::1]:443"},
        {std::make_shared<portmap_error_alert>(arena, port_mapping_t(3), portmap_transport::upnp, invalid_port, local),
         "could not map port using UPnP[192.168.1.10]: invalid port"},
        {std::make_shared<portmap_error_alert>(arena, port_mapping_t(0), portmap_transport::natpmp, test::long_error(),
                                               make_address("::")),
         "could not map port using NAT-PMP[::]: " + long_text},
        {std::make_shared<portmap_alert>(arena, port_mapping_t(1), 51413, portmap_transport::natpmp,
                                         portmap_protocol::udp, local),
         "successfully mapped port using NAT-PMP. local: 192.168.1.10 external port: UDP/51413"},
        {std::make_shared<portmap_alert>(arena, port_mapping_t(2), 80, portmap_transport::upnp, portmap_protocol::tcp,
                                         make_address("fe80::1")),
         "successfully mapped port using UPnP. local: fe80::1 external port: TCP/80"},
        {std::make_shared<lsd_peer_alert>(arena, h, v4),
         "abcdef peer 10.0.0.1:6881: received peer from local service discovery"},
        {std::make_shared<incoming_connection_alert>(arena, socket_type_t::utp, v6),
         "incoming connection from [2001:db8::1]:443 (uTP)"},
        {std::make_shared<incoming_connection_alert>(arena, socket_type_t::tcp_ssl, v4),
         "incoming connection from 10.0.0.1:6881 (SSL/TCP)"},
        {std::make_shared<i2p_alert>(arena, error_code(errors::no_i2p_router)),
         "i2p_error: [quillon] no i2p router is set up"},
        // Over-long: cut to 599 characters.
        {std::make_shared<i2p_alert>(arena, test::long_error()), ("i2p_error: [long] " + long_text).substr(0, 599)},
        {std::make_shared<lsd_error_alert>(arena, invalid_port, make_address("::1")),
         "Local Service Discovery startup error [::1]: invalid port"},
        {std::make_shared<socks5_alert>(arena, v4, operation_t::handshake, invalid_port),
         "SOCKS5 error. op: handshake ec: invalid port ep: 10.0.0.1:6881"},
        // Over-long: cut to 511 characters.
        {std::make_shared<socks5_alert>(arena, v6, operation_t::connect, test::long_error()),
         ("SOCKS5 error. op: connect ec: " + long_text).substr(0, 511)},
    };
    // Every alert has been built in the shared arena by this point, so the device names stored
    // there must still be intact when the messages are compared.
    test::check_messages(cases);
}

// A value cast from a number outside the enum must still give a readable message, since these
// names are looked up from a value that the type system does not restrict to the named ones.
TEST_F(network_alerts, names_outside_their_tables_read_unknown)
{
    auto const bad_type = static_cast<socket_type_t>(200);
    EXPECT_EQ(listen_succeeded_alert(arena, tcp::endpoint(), bad_type).message(),
              "successfully listening on [unknown] 0.0.0.0:0");
    // The older socket type has no entry for an unknown value, so the field falls back to tcp
    // although the message says "unknown".
    EXPECT_EQ(listen_succeeded_alert(arena, tcp::endpoint(), bad_type).sock_type, listen_socket_type_t::tcp);
    EXPECT_EQ(incoming_connection_alert(arena, bad_type, tcp::endpoint()).message(),
              "incoming connection from 0.0.0.0:0 (unknown)");
    // Transport and protocol are both out of range, so "unknown" appears twice, once for each
    // lookup; the port number after the slash is not affected.
    portmap_alert const mapped(arena, port_mapping_t(0), 1, portmap_transport(9), portmap_protocol(9), address());
    EXPECT_EQ(mapped.message(), "successfully mapped port using unknown. local: 0.0.0.0 external port: unknown/1");
    EXPECT_EQ(
        portmap_error_alert(arena, port_mapping_t(0), portmap_transport(9), errors::invalid_port, address()).message(),
        "could not map port using unknown[0.0.0.0]: invalid port");
}

// The alert carries the operation and socket type in two numberings. This test checks the
// conversion to the older ones, along with the address, port and endpoint fields, which repeat the
// same data.
TEST(listen_failed_alert, fields_and_older_numberings)
{
    alert_string_arena arena;
    error_code const invalid_port = errors::invalid_port;

    // The address and port here are the any address and 0, which equal a default tcp::endpoint, so
    // the endpoint field compares equal to one. Operation 0 is a real value, parse_address, and
    // not a sign that nothing was set.
    listen_failed_alert const unparsed(arena, "X", address_v4::any(), 0, operation_t::parse_address, invalid_port,
                                       socket_type_t::tcp);
    EXPECT_EQ(unparsed.address, address_v4::any());
    EXPECT_EQ(unparsed.port, 0);
    EXPECT_EQ(unparsed.operation, 0);
    EXPECT_STREQ(unparsed.listen_interface(), "X");
    EXPECT_EQ(unparsed.endpoint, tcp::endpoint());
    EXPECT_EQ(unparsed.error, invalid_port);

    // A link-local address means little without its scope, so the scope id is set and must survive
    // in both the address and the endpoint fields.
    address_v6 scoped = make_address("fe80::1").to_v6();
    scoped.scope_id(3);
    listen_failed_alert const bound(arena, "eth0", tcp::endpoint(scoped, 6881), operation_t::sock_bind, invalid_port,
                                    socket_type_t::tcp_ssl);
    EXPECT_EQ(bound.address, address(scoped));
    EXPECT_EQ(bound.address.to_v6().scope_id(), 3u);
    EXPECT_EQ(bound.port, 6881);
    EXPECT_EQ(bound.endpoint, tcp::endpoint(scoped, 6881));
    EXPECT_EQ(bound.sock_type, listen_socket_type_t::tcp_ssl);

    struct
    {
        // The first eight operations map to 0 through 7 in the older numbering. Operations that it
        // does not know, such as sock_read, give -1, so code reading the field must not use it as
        // an index without a check.
        operation_t op;
        int older;
    } const operations[] = {
        {operation_t::parse_address, 0}, {operation_t::sock_open, 1},
        {operation_t::sock_bind, 2},     {operation_t::sock_listen, 3},
        {operation_t::getname, 4},       {operation_t::sock_accept, 5},
        {operation_t::enum_if, 6},       {operation_t::sock_bind_to_device, 7},
        {operation_t::sock_read, -1},    {operation_t::enum_route, -1},
        {operation_t::unknown, -1},
    };
    // A new alert for each row, with an empty device name since only the number matters. The
    // operation's name is added to a failure, because the bare numbers would not tell which row
    // broke.
    for (auto const& c : operations)
        EXPECT_EQ(listen_failed_alert(arena, "", c.op, invalid_port, socket_type_t::tcp).operation, c.older)
            << operation_name(c.op);

    using old = listen_socket_type_t;
    struct
    {
        // The older enum has fewer entries, so several types share one: http and rtc both become
        // tcp, http_ssl becomes tcp_ssl, and socks5_ssl loses its SSL part and becomes socks5. The
        // conversion therefore cannot be reversed.
        socket_type_t type;
        old older;
    } const sockets[] = {
        {socket_type_t::tcp, old::tcp},          {socket_type_t::socks5, old::socks5},
        {socket_type_t::http, old::tcp},         {socket_type_t::utp, old::udp},
        {socket_type_t::i2p, old::i2p},          {socket_type_t::rtc, old::tcp},
        {socket_type_t::tcp_ssl, old::tcp_ssl},  {socket_type_t::socks5_ssl, old::socks5},
        {socket_type_t::http_ssl, old::tcp_ssl}, {socket_type_t::utp_ssl, old::utp_ssl},
    };
    // Both listen alerts are checked against the same rows, so the two classes cannot drift apart
    // in how they convert the type.
    for (auto const& c : sockets)
    {
        EXPECT_EQ(listen_failed_alert(arena, "", operation_t::sock_open, invalid_port, c.type).sock_type, c.older)
            << socket_type_name(c.type);
        EXPECT_EQ(listen_succeeded_alert(arena, tcp::endpoint(), c.type).sock_type, c.older)
            << socket_type_name(c.type);
    }
    // Pins the last number of the older enum, since a change in its order would alter the values
    // while the comparisons by name above still passed.
    EXPECT_EQ(static_cast<int>(old::utp_ssl), 5);
}

TEST(listen_failed_alert, refused_interface_reads_empty)
{
    // "eth0" needs five bytes with its terminating zero, more than the 4 given here, so the name
    // is refused.
    alert_string_arena arena(4);
    listen_failed_alert const a(arena, "eth0", operation_t::sock_open, errors::invalid_port, socket_type_t::tcp);
    EXPECT_STREQ(a.listen_interface(), "");
    // A refused name leaves only a gap after "device:". The operation, socket type and error still
    // print, as they do not depend on the arena.
    EXPECT_EQ(a.message(), "listening on 0.0.0.0:0 (device: ) failed: [sock_open] [TCP] invalid port");
}

// Several fields repeat the same fact in different forms, and each must be filled: the listen
// alert has the address and port as well as the endpoint, and the incoming connection has its
// endpoint under two names.
TEST_F(network_alerts, plain_fields)
{
    tcp::endpoint const v6(make_address("2001:db8::1"), 443);
    listen_succeeded_alert const listening(arena, v6, socket_type_t::utp_ssl);
    EXPECT_EQ(listening.address, v6.address());
    EXPECT_EQ(listening.port, 443);
    EXPECT_EQ(listening.endpoint, v6);
    EXPECT_EQ(listening.sock_type, listen_socket_type_t::utp_ssl);

    portmap_alert const mapped(arena, port_mapping_t(4), 8080, portmap_transport::upnp, portmap_protocol::udp,
                               address());
    EXPECT_EQ(mapped.mapping, port_mapping_t(4));
    // These fields are plain integers, so the test fixes the numbers behind the enums: 2 for UDP
    // and 1 for UPnP.
    EXPECT_EQ(mapped.protocol, 2);
    EXPECT_EQ(mapped.map_type, 1);

    portmap_error_alert const failed(arena, port_mapping_t(5), portmap_transport::upnp, errors::invalid_port,
                                     address());
    EXPECT_EQ(failed.map_type, 1);
    // msg holds the error's text without the "could not map port" prefix that message() adds.
    EXPECT_EQ(failed.msg, "invalid port");

    incoming_connection_alert const incoming(arena, socket_type_t::tcp, v6);
    EXPECT_EQ(incoming.endpoint, v6);
    EXPECT_EQ(incoming.ip, v6);

    // No torrent and no peer id are known here, so the prefix is six dashes and pid is the default
    // hash, while the address still prints in full.
    lsd_peer_alert const lsd(arena, torrent_alert_origin(), v6);
    EXPECT_EQ(lsd.pid, sha1_hash());
    EXPECT_EQ(lsd.ip, v6);
    EXPECT_EQ(lsd.message(), "------ peer [2001:db8::1]:443: received peer from local service discovery");
}

TEST_F(network_alerts, listen_alerts_outlast_a_full_queue)
{
    // A limit of 2 with every category enabled, so an alert can be dropped only because of the
    // queue's size and not because of its category.
    aux::alert_manager manager(2, alert_category::all);
    // The listen alerts go past the limit of 2, and all four are kept. The ports 0 to 3 keep the
    // entries distinct.
    for (int i = 0; i < 4; ++i)
        manager.emplace_alert<listen_succeeded_alert>(tcp::endpoint(address_v4::any(), i), socket_type_t::tcp);
    // Twice the limit is queued: a UDP error is dropped, a listen failure still fits.
    manager.emplace_alert<udp_error_alert>(udp::endpoint(), operation_t::sock_read, errors::invalid_port);
    // Emplaced after the dropped UDP error, so it also shows that a refusal does not shut the
    // queue to alerts that are still allowed in.
    manager.emplace_alert<listen_failed_alert>("eth0", operation_t::sock_open, errors::invalid_port,
                                               socket_type_t::tcp);
    std::vector<alert*> batch;
    manager.get_all(batch);
    // Four listen successes, one listen failure and one report of what was dropped make 6. An
    // ASSERT is needed, because the lines below index the batch and would read past its end if it
    // were shorter.
    ASSERT_EQ(batch.size(), 6u);
    EXPECT_EQ(batch[4]->type(), listen_failed_alert::alert_type);
    // The report comes last, after the listen failure, even though the UDP error was dropped
    // before that failure was queued.
    EXPECT_EQ(batch[5]->message(), "dropped alerts: udp_error ");
}

// Enough alerts of every class to grow the queue many times over; each must read back intact.
TEST_F(network_alerts, survive_relocation_when_the_queue_grows)
{
    constexpr int rounds = 200;
    // Must match the number of emplace calls in the first lambda, as the second one picks alerts
    // by their position in the round. With 200 rounds the queue takes 2200 alerts.
    constexpr int per_round = 11;
    tcp::endpoint const v4(make_address("10.0.0.1"), 6881);
    // A long device name, made different in each round by the number added to it, so that text
    // mixed up between alerts is noticed.
    std::string const device(100, 'd');

    test::check_after_queue_growth(
        rounds, per_round,
        [&](aux::alert_manager& manager, int i) {
            // The round number becomes the value of the error code, which lets the check below
            // tell one round's error from another's even though the fields around it are the same.
            manager.emplace_alert<udp_error_alert>(udp::endpoint(make_address("::1"), 1), operation_t::sock_read,
                                                   test::long_error(i));
            manager.emplace_alert<external_ip_alert>(make_address("1.2.3.4"));
            manager.emplace_alert<listen_failed_alert>(device + std::to_string(i), v4, operation_t::sock_listen,
                                                       errors::invalid_port, socket_type_t::tcp);
            // The round number serves as the port here; it stays below 200, so it fits a port
            // without being cut.
            manager.emplace_alert<listen_succeeded_alert>(tcp::endpoint(address_v4::any(), i), socket_type_t::utp);
            manager.emplace_alert<portmap_error_alert>(port_mapping_t(i), portmap_transport::upnp, test::long_error(),
                                                       address());
            manager.emplace_alert<portmap_alert>(port_mapping_t(i), i, portmap_transport::natpmp, portmap_protocol::tcp,
                                                 address());
            manager.emplace_alert<lsd_peer_alert>(h, v4);
            manager.emplace_alert<incoming_connection_alert>(socket_type_t::tcp, v4);
            manager.emplace_alert<i2p_alert>(errors::no_i2p_router);
            manager.emplace_alert<lsd_error_alert>(errors::invalid_port, address());
            manager.emplace_alert<socks5_alert>(v4, operation_t::connect, errors::invalid_port);
        },
        [&](alert* const* round, int i) {
            // Fields that vary with the round are read directly, through casts that throw if the
            // class is wrong. The alerts at positions 1 and 7 to 10 have the same content in every
            // round and are left to the message check at the end.
            EXPECT_EQ(dynamic_cast<udp_error_alert const&>(*round[0]).error.value(), i);
            auto const& failed = dynamic_cast<listen_failed_alert const&>(*round[2]);
            EXPECT_EQ(failed.listen_interface(), device + std::to_string(i));
            // sock_listen is 3 in the older numbering, so this reads the converted field after the
            // alert may have been moved.
            EXPECT_EQ(failed.operation, 3);
            EXPECT_EQ(dynamic_cast<listen_succeeded_alert const&>(*round[3]).port, i);
            auto const& map_failed = dynamic_cast<portmap_error_alert const&>(*round[4]);
            EXPECT_EQ(map_failed.msg, long_text);
            EXPECT_EQ(map_failed.mapping, port_mapping_t(i));
            EXPECT_EQ(dynamic_cast<portmap_alert const&>(*round[5]).external_port, i);
            auto const& lsd = dynamic_cast<lsd_peer_alert const&>(*round[6]);
            // The torrent's name does not appear in the message, which shows only the digits of
            // the hash, so it needs a check of its own.
            EXPECT_EQ(lsd.name, "stand-in");
            EXPECT_EQ(lsd.message(), "abcdef peer 10.0.0.1:6881: received peer from local service discovery");
            test::expect_messages(round, per_round);
        });
}

} // namespace
} // namespace quillon
