// Listen socket serials, the weak handles that refer to listen sockets and the announce endpoints
// taken from them.
#include "quillon/aux/listen_socket.hpp"
#include <boost/asio/ip/tcp.hpp>

#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/aux/tracker_entry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace quillon::aux;

// Only the difference between two serials is compared, because the first value depends on how many
// sockets the process has made before. Zero must stay unused, as it is the serial of a handle
// without a socket.
TEST(listen_socket, serials_count_up)
{
    listen_socket_t const a;
    listen_socket_t const b;
    EXPECT_GT(a.serial, 0u);
    EXPECT_EQ(b.serial, a.serial + 1);
}

TEST(listen_socket_handle, follows_the_socket)
{
    auto s = std::make_shared<listen_socket_t>();
    s->local_endpoint = {boost::asio::ip::make_address("::1"), 7000};
    listen_socket_handle const h(s);
    EXPECT_EQ(h.serial(), s->serial);
    EXPECT_EQ(h.get(), s.get());
    EXPECT_TRUE(h);
    EXPECT_EQ(h.get_local_endpoint(), s->local_endpoint);

    // s is the only owner, so this destroys the socket and shows that the handle does not keep it
    // alive. From here get() gives null, while get_local_endpoint() throws because it has no value
    // to return.
    s.reset();
    EXPECT_FALSE(h);
    EXPECT_EQ(h.get(), nullptr);
    EXPECT_THROW(h.get_local_endpoint(), std::bad_weak_ptr);

    // A handle made from a null pointer and a default one are both allowed, and both report serial
    // 0.
    listen_socket_handle const none(nullptr);
    EXPECT_EQ(none.serial(), 0u);
    EXPECT_EQ(listen_socket_handle().serial(), 0u);
}

TEST(listen_socket_handle, keys_by_serial)
{
    auto a = std::make_shared<listen_socket_t>();
    auto b = std::make_shared<listen_socket_t>();
    listen_socket_handle const ha(a), hb(b);
    // The entries are given in reverse, so finding ha at the front shows that the order comes from
    // the serials, a having been created first, and not from insertion.
    std::map<listen_socket_handle, int> nodes{{hb, 2}, {ha, 1}};
    EXPECT_EQ(nodes.begin()->first, ha);
    // Ordering must not depend on the socket being alive. If expiry changed the key, the map would
    // lose its order and entries could no longer be found.
    a.reset();
    // An expired handle still finds its entry.
    EXPECT_EQ(nodes.at(ha), 1);
    EXPECT_NE(ha, hb);
}

TEST(listen_socket_handle, routes_to_its_own_family_while_alive)
{
    auto s = std::make_shared<listen_socket_t>();
    s->local_endpoint = {boost::asio::ip::make_address("127.0.0.1"), 7000};
    s->netmask = boost::asio::ip::make_address("255.0.0.0");
    listen_socket_handle const h(s);
    EXPECT_TRUE(h.can_route(boost::asio::ip::make_address("192.0.2.1")));
    EXPECT_FALSE(h.can_route(boost::asio::ip::make_address("::1")));
    s.reset();
    // can_route answers false for a socket that is gone, where get_local_endpoint would throw.
    EXPECT_FALSE(h.can_route(boost::asio::ip::make_address("192.0.2.1")));
}

TEST(tracker_entry, endpoints_by_socket)
{
    constexpr quillon::time_point now{std::chrono::seconds(100000)};
    auto live = std::make_shared<listen_socket_t>();
    live->local_endpoint = {boost::asio::ip::make_address("127.0.0.1"), 6881};
    auto gone = std::make_shared<listen_socket_t>();
    listen_socket_handle const live_handle(live);
    listen_socket_handle const gone_handle(gone);
    // The socket must be gone before its endpoint is built below, so that the endpoint is made
    // from an already expired handle.
    gone.reset();

    tracker_entry t("http://t/announce");
    t.endpoints.emplace_back(gone_handle);
    t.endpoints.emplace_back(live_handle);

    // Built from an expired handle, the endpoint has a default address but still the handle's
    // serial, which is what lets find_endpoint match it below. The reference stays valid because
    // nothing is added to the vector afterwards.
    auto const& expired = t.endpoints[0];
    EXPECT_EQ(expired.local_endpoint, boost::asio::ip::tcp::endpoint());
    EXPECT_TRUE(expired.enabled);
    EXPECT_EQ(expired.serial, gone_handle.serial());

    EXPECT_EQ(t.endpoints[1].local_endpoint, live->local_endpoint);
    EXPECT_EQ(t.find_endpoint(live_handle), &t.endpoints[1]);
    EXPECT_EQ(t.find_endpoint(gone_handle), &t.endpoints[0]);
    // A newly made socket has a serial that no endpoint carries, so the search gives null.
    EXPECT_EQ(t.find_endpoint(listen_socket_handle(std::make_shared<listen_socket_t>())), nullptr);

    // Both slots of every endpoint.
    for (auto& ep : t.endpoints)
        for (auto& slot : ep.info_hashes)
        {
            slot.start_sent = true;
            // Nine seconds after now, so that reset has a pending announce time to clear.
            // Afterwards the time is the minimum, which lies before now, and the endpoint may
            // announce again.
            slot.next_announce = std::chrono::time_point_cast<quillon::seconds32>(now) + quillon::seconds32(9);
        }
    t.reset();
    for (auto const& ep : t.endpoints)
        for (auto const& slot : ep.info_hashes)
        {
            EXPECT_FALSE(slot.start_sent);
            EXPECT_EQ(slot.next_announce, quillon::time_point32::min());
        }
    EXPECT_TRUE(t.endpoints[1].can_announce(now, false, 0));
    EXPECT_TRUE(t.endpoints[1].is_working());
}

TEST(listen_socket, can_route)
{
    using boost::asio::ip::make_address;
    namespace lf = listen_socket_flags;
    // One case: a socket with this address, mask and flags, the destination asked about, and
    // whether it should be routable.
    struct row
    {
        char const* local;
        char const* mask;
        std::uint8_t flags;
        char const* to;
        bool routes;
    };
    row const rows[] = {
        {"192.168.1.5", "255.255.255.0", lf::local_network, "192.168.1.77", true},
        {"192.168.1.5", "255.255.255.0", lf::local_network, "8.8.8.8", false},
        {"192.168.1.5", "255.255.255.0", lf::accept_incoming, "8.8.8.8", true},
        {"192.168.1.5", "255.255.255.0", lf::accept_incoming, "::1", false},
        {"0.0.0.0", "0.0.0.0", lf::local_network, "8.8.8.8", true},
        {"127.0.0.1", "255.0.0.0", lf::local_network, "127.0.0.1", true},
        {"0.0.0.0", "0.0.0.0", lf::proxy, "2001:db8::1", true},
        {"fe80::1%1", "ffff:ffff:ffff:ffff::", lf::local_network, "fe80::2%2", false},
        {"fe80::1%1", "ffff:ffff:ffff:ffff::", lf::local_network, "fe80::2%1", true},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(std::string(r.local) + " -> " + r.to);
        auto s = std::make_shared<listen_socket_t>();
        s->local_endpoint = {make_address(r.local), 6881};
        s->netmask = make_address(r.mask);
        s->flags = r.flags;
        EXPECT_EQ(s->can_route(make_address(r.to)), r.routes);
        // The handle must give the same answer as its living socket in each row.
        EXPECT_EQ(listen_socket_handle(s).can_route(make_address(r.to)), r.routes);
    }
}

// Without a mapping the TCP port falls back to the local port 6881, while the UDP port is 0. Among
// mappings the lowest index with a port wins: 7000 in slot 1 is used until slot 0 gets 7001. The
// last check shows that slot 1 is also consulted for UDP.
TEST(listen_socket, external_ports_prefer_mappings)
{
    listen_socket_t s;
    s.local_endpoint = {boost::asio::ip::make_address("127.0.0.1"), 6881};
    EXPECT_EQ(s.tcp_external_port(), 6881);
    EXPECT_EQ(s.udp_external_port(), 0);
    s.tcp_mappings[1].port = 7000;
    EXPECT_EQ(s.tcp_external_port(), 7000);
    s.tcp_mappings[0].port = 7001;
    EXPECT_EQ(s.tcp_external_port(), 7001);
    s.udp_mappings[1].port = 7002;
    EXPECT_EQ(s.udp_external_port(), 7002);
}

// Accessors of an expired handle fall into two groups: device() answers with an empty string,
// while is_ssl() and get_external_address() throw bad_weak_ptr. Callers of the second group must
// know that the socket is alive or catch the exception.
TEST(listen_socket_handle, a_gone_socket_answers_empty_or_throws)
{
    auto s = std::make_shared<listen_socket_t>();
    s->device = "eth0";
    s->ssl = transport::ssl;
    listen_socket_handle const h(s);
    EXPECT_EQ(h.device(), "eth0");
    EXPECT_TRUE(h.is_ssl());
    // Nothing has told this socket its external address yet, so it reports an unspecified one.
    EXPECT_TRUE(h.get_external_address().is_unspecified());
    s.reset();
    EXPECT_EQ(h.device(), "");
    EXPECT_THROW(h.is_ssl(), std::bad_weak_ptr);
    EXPECT_THROW(h.get_external_address(), std::bad_weak_ptr);
}
