// Routing datagrams of a listen socket's UDP socket, and the read loop over a loopback socket.
#include "quillon/aux/udp_dispatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillon/aux/listen_socket.hpp"

namespace quillon::aux {
namespace {

using boost::asio::ip::make_address;
using udp = boost::asio::ip::udp;

// Writes each call to seen in order, while the flags decide the answers. A true answer means the
// packet is taken and the dispatch goes no further.
struct recording_consumers final : udp_packet_consumers
{
    bool utp_takes = false;
    bool dht_on = false;
    bool dht_takes = true;
    std::vector<std::string> seen;
    std::vector<error_code> errors;
    int drains = 0;

    bool utp_packet(std::weak_ptr<listen_socket_t> const&, udp::endpoint const&, std::span<char const>) override
    {
        seen.push_back("utp");
        return utp_takes;
    }
    bool dht_running() const override { return dht_on; }
    bool dht_packet(listen_socket_handle const& ls, udp::endpoint const&, std::span<char const>) override
    {
        // The handle must still lead to a socket: the DHT is not to be called for one that is
        // gone.
        EXPECT_NE(ls.get(), nullptr);
        seen.push_back("dht");
        return dht_takes;
    }
    void dht_error(error_code const&, udp::endpoint const&) override { seen.push_back("dht-error"); }
    bool tracker_packet(udp::endpoint const&, std::span<char const>) override
    {
        seen.push_back("tracker");
        // Trackers come last in the routing, so their answer does not steer any further step in
        // these tests.
        return true;
    }
    bool tracker_packet_hostname(std::string_view host, std::span<char const>) override
    {
        seen.push_back("tracker-host:" + std::string(host));
        return true;
    }
    void read_error(error_code const& ec) override { errors.push_back(ec); }
    void drained() override { ++drains; }
};

// Only the frame of a bencoded dictionary, d to e; the filling is not valid bencoding. The size
// must be at least 1, since front() and back() need a character.
std::string krpc(std::size_t size)
{
    std::string s(size, 'x');
    s.front() = 'd';
    s.back() = 'e';
    return s;
}

TEST(udp_dispatch, datagram_dht_and_socket_choose_the_consumer)
{
    struct row
    {
        std::string data;
        bool utp_takes;
        bool dht_on;
        bool dht_takes;
        bool socket_alive;
        std::vector<std::string> seen;
    };
    // The second row meets every condition for the DHT and the later ones break one each. 21 bytes
    // pass and 20 do not; the first byte must be d, the last e, the DHT running and the socket
    // alive. Whatever the DHT does not get or refuses goes to the trackers.
    std::vector<row> const rows = {
        {krpc(21), true, true, true, true, {"utp"}},
        {krpc(21), false, true, true, true, {"utp", "dht"}},
        {krpc(21), false, true, false, true, {"utp", "dht", "tracker"}},
        {krpc(20), false, true, true, true, {"utp", "tracker"}},
        {"x" + krpc(21).substr(1), false, true, true, true, {"utp", "tracker"}},
        {krpc(21).substr(0, 20) + "x", false, true, true, true, {"utp", "tracker"}},
        {krpc(21), false, false, true, true, {"utp", "tracker"}},
        {krpc(21), false, true, true, false, {"utp", "tracker"}},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.data.size());
        recording_consumers c;
        c.utp_takes = r.utp_takes;
        c.dht_on = r.dht_on;
        c.dht_takes = r.dht_takes;
        auto ls = std::make_shared<listen_socket_t>();
        std::weak_ptr<listen_socket_t> const weak = ls;
        // Leaves weak expired. uTP is still asked, as it takes the weak pointer, but the DHT is
        // skipped.
        if (!r.socket_alive) ls.reset();
        udp_socket::packet const p{r.data, udp::endpoint(make_address("127.0.0.1"), 1), {}, {}};
        dispatch_udp_packet(p, weak, c);
        EXPECT_EQ(c.seen, r.seen);
    }
}

TEST(udp_dispatch, error_records_reach_only_the_dht_and_host_names_the_trackers)
{
    auto ls = std::make_shared<listen_socket_t>();
    // Has an error and no data. Without a running DHT it is dropped, and uTP and the trackers
    // never see it.
    udp_socket::packet const refused{
        {}, udp::endpoint(make_address("127.0.0.1"), 1), {}, boost::asio::error::connection_refused};
    // Has a host name in place of a sender address, which sends it straight to the host name
    // handler without asking uTP.
    udp_socket::packet const named{"abc", {}, "tracker.example", {}};
    for (bool dht : {true, false})
    {
        recording_consumers c;
        c.dht_on = dht;
        dispatch_udp_packet(refused, ls, c);
        dispatch_udp_packet(named, ls, c);
        std::vector<std::string> want = {"tracker-host:tracker.example"};
        // Goes to the front because the error record is dispatched before the named packet.
        if (dht) want.insert(want.begin(), "dht-error");
        EXPECT_EQ(c.seen, want);
    }
}

TEST(udp_dispatch, transient_errors)
{
    namespace e = boost::asio::error;
    for (error_code ec :
         {e::host_unreachable, e::connection_reset, e::connection_refused, e::connection_aborted, e::network_reset,
          e::network_unreachable, e::message_size, e::interrupted, e::fault, e::operation_aborted})
        EXPECT_TRUE(is_transient_udp_error(ec)) << ec.message();
    // bad_descriptor is the error a closed socket gives in the last test, where it ends the read
    // loop.
    for (error_code ec : {error_code(e::bad_descriptor), error_code(e::access_denied), error_code(e::no_memory)})
        EXPECT_FALSE(is_transient_udp_error(ec)) << ec.message();
}

// Member order matters: both sockets are built from ioc, and the receiver's handle from ls, so
// those two must be declared before them.
struct loopback_pair
{
    boost::asio::io_context ioc;
    std::shared_ptr<listen_socket_t> ls = std::make_shared<listen_socket_t>();
    udp_socket receiver{ioc, listen_socket_handle(ls)};
    udp::socket sender{ioc, udp::endpoint(make_address("127.0.0.1"), 0)};

    loopback_pair()
    {
        error_code ec;
        // Port 0 lets the system choose a free port, which send() then reads from local_port().
        // The check is an EXPECT because ASSERT macros cannot be used in a constructor.
        receiver.bind(udp::endpoint(make_address("127.0.0.1"), 0), ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    void send(std::string const& data)
    {
        error_code ec;
        sender.send_to(boost::asio::buffer(data),
                       udp::endpoint(make_address("127.0.0.1"), std::uint16_t(receiver.local_port())), 0, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
};

TEST(udp_dispatch, drains_a_burst_until_the_socket_would_block)
{
    loopback_pair sockets;
    // Odd turns send a framed packet for the DHT and even ones 100 plain bytes for the trackers,
    // 60 of each. All are sent before the first read, so one call has a whole burst to empty.
    for (int i = 0; i < 120; ++i) sockets.send(i % 2 ? krpc(30) : std::string(100, 'u'));
    recording_consumers c;
    c.dht_on = true;
    // True means that the loop stopped because nothing was left to read, so the socket can be
    // waited on again.
    EXPECT_TRUE(drain_udp_socket(sockets.receiver, sockets.ls, c));
    EXPECT_EQ(std::count(c.seen.begin(), c.seen.end(), "dht"), 60);
    EXPECT_EQ(std::count(c.seen.begin(), c.seen.end(), "tracker"), 60);
    EXPECT_TRUE(c.errors.empty());
    // Called once after the whole burst, not once per packet or per batch.
    EXPECT_EQ(c.drains, 1);
}

TEST(udp_dispatch, a_closed_socket_ends_the_loop_for_good)
{
    loopback_pair sockets;
    sockets.receiver.close();
    recording_consumers c;
    // False tells the caller not to wait on this socket again. The error is reported once, and
    // drained() is called even on this path.
    EXPECT_FALSE(drain_udp_socket(sockets.receiver, sockets.ls, c));
    ASSERT_EQ(c.errors.size(), 1u);
    EXPECT_EQ(c.errors[0], boost::asio::error::bad_descriptor);
    EXPECT_EQ(c.drains, 1);
}

} // namespace
} // namespace quillon::aux
