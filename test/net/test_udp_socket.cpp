// The UDP socket on loopback: batched reads and sends, the proxy rules, and the don't-fragment guard.
#include "quillon/aux/udp_socket.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>
#include <thread>

#include <boost/asio/error.hpp>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/resolver_interface.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon {
namespace {

using aux::udp_send_flags_t;
using aux::udp_socket;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
namespace flags = aux::udp_send_flags;
namespace asio_error = boost::asio::error;

// Drives a UDP socket over loopback against a plain Asio socket, peer, and checks the datagrams,
// their senders and the error codes that come out. SetUp binds sock to a port the kernel picks and
// keeps the address in here, which the helpers use both as the target of peer's sends and as the
// sender peer expects. The receiving helpers poll for about a second, so a lost datagram shows as
// an empty result and not as a hang. Tests that need a socket not yet bound build their own. The
// proxy tests use a resolver that never answers, so no association comes up.
struct udp_fixture : ::testing::Test
{
    // Declared first because both sockets are built from it and must be destroyed before it.
    boost::asio::io_context ioc;
    udp_socket sock{ioc, {}};
    udp::socket peer{ioc, udp::endpoint(make_address("127.0.0.1"), 0)};
    udp::endpoint here;

    void SetUp() override
    {
        error_code ec;
        sock.bind({make_address("127.0.0.1"), 0}, ec);
        ASSERT_FALSE(ec) << ec.message();
        // Port 0 was asked for, so the real port is known only after the bind.
        here = udp::endpoint(make_address("127.0.0.1"), std::uint16_t(sock.local_port()));
    }

    void send_from_peer(std::string const& payload) { peer.send_to(boost::asio::buffer(payload), here); }

    // The next datagram the peer gets, polled for a second at most; empty when none came.
    std::string receive_at_peer()
    {
        // Without this a missing datagram would block the test for good. The mode stays on for
        // peer after the call.
        peer.non_blocking(true);
        // Must be larger than any datagram sent to peer, the largest now being 500 bytes, since a
        // receive cuts off what doesn't fit.
        std::array<char, 2048> buf;
        udp::endpoint from;
        for (int i = 0; i < 1000; ++i)
        {
            error_code ec;
            std::size_t const n = peer.receive_from(boost::asio::buffer(buf), from, 0, ec);
            // A datagram from any other sender is dropped and the polling goes on, so stray
            // loopback traffic can't pass for ours.
            if (!ec && from == here) return std::string(buf.data(), n);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return {};
    }

    // Runs of equal sizes go out as one segmented send; a shorter datagram ends a run, a longer one
    // starts the next; a batch longer than one system call's takes several.
    void expect_each_batch_arrives_in_order()
    {
        struct
        {
            char const* name;
            // By the rule above, the last case splits into the runs 300 300 120, then 300 300,
            // then 500 500 1, then 300 20, and a final 20 alone.
            std::vector<std::size_t> sizes;
        } const cases[] = {
            {"one datagram", {300}},
            {"more than one call takes", std::vector<std::size_t>(std::size_t(udp_socket::max_send_batch) + 6, 300)},
            {"runs broken by other sizes", {300, 300, 120, 300, 300, 500, 500, 1, 300, 20, 20}},
        };
        for (auto const& c : cases)
        {
            SCOPED_TRACE(c.name);
            std::vector<std::string> sent;
            // Each datagram is filled with one letter, so two neighbours of equal size that
            // changed places still compare unequal. The letters repeat after 26: datagrams 0 and
            // 26 are both made of 'a'.
            for (std::size_t i = 0; i < c.sizes.size(); ++i) sent.emplace_back(c.sizes[i], char('a' + i % 26));
            // The spans point into the strings, and a short string may keep its bytes inside the
            // object itself, so sent must be complete before this and stay unchanged until the
            // send is over.
            std::vector<std::span<char const>> datagrams(sent.begin(), sent.end());
            error_code ec;
            // The result counts datagrams, not bytes.
            EXPECT_EQ(sock.send_batch(peer.local_endpoint(), datagrams, ec, flags::peer_connection), int(sent.size()));
            EXPECT_FALSE(ec) << ec.message();

            for (std::string const& expected : sent) EXPECT_EQ(receive_at_peer(), expected);
            // Nothing may be left over, which would mean that a datagram was sent twice or cut
            // into more pieces than it should be.
            EXPECT_EQ(peer.available(), 0u);
        }
    }

    // Polls read until it returns something or a second passed; datagrams on loopback are quick.
    int read_one(std::span<udp_socket::packet> packets, error_code& ec)
    {
        for (int i = 0; i < 1000; ++i)
        {
            int const n = sock.read(packets, ec);
            // An error other than would_block ends the polling at once. After a timeout the result
            // is also 0, with would_block still in ec, so callers tell the two apart by ec.
            if (n != 0 || ec != asio_error::would_block) return n;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    }
};

TEST_F(udp_fixture, reads_in_batches_and_none_is_cut)
{
    // More slots than the batch of 50 described below, so that the socket's own limit ends a read
    // and not the size of the span.
    std::array<udp_socket::packet, 60> packets;
    error_code ec;
    // With no slot to fill the result is 0 whatever is queued; the error is not checked for this
    // call.
    EXPECT_EQ(sock.read(std::span<udp_socket::packet>(), ec), 0);
    EXPECT_EQ(sock.read(packets, ec), 0);
    EXPECT_EQ(ec, asio_error::would_block);

    // 70 datagrams: one batch of 50, then the rest, in order, each in its own slot.
    std::string const big(20000, 'b');
    // Sent first, so that it lands in the first slot of a batch that also holds tiny datagrams: a
    // slot too small for it would show as a cut payload.
    send_from_peer(big);
    for (int i = 1; i < 70; ++i) send_from_peer(std::to_string(i));
    std::vector<std::string> got;
    for (int reads = 0; reads < 1000 && got.size() < 70; ++reads)
    {
        int const n = read_one(packets, ec);
        ASSERT_LE(n, udp_socket::max_read_batch);
        for (int i = 0; i < n; ++i)
        {
            udp_socket::packet const& p = packets[std::size_t(i)];
            EXPECT_EQ(p.from, peer.local_endpoint());
            EXPECT_FALSE(p.error);
            // Copied out, because the next read fills the same packets again.
            got.emplace_back(p.data.data(), p.data.size());
        }
        // Here read_one has already waited its full second, so going on could cost up to 1000 such
        // waits.
        if (n == 0) break;
    }
    ASSERT_EQ(got.size(), 70u);
    EXPECT_EQ(got[0], big);
    for (int i = 1; i < 70; ++i) EXPECT_EQ(got[std::size_t(i)], std::to_string(i));
    EXPECT_EQ(sock.read(packets, ec), 0);
    EXPECT_EQ(ec, asio_error::would_block);

    // A smaller span takes no more than it holds; the rest waits for the next read.
    send_from_peer("one");
    send_from_peer("two");
    std::array<udp_socket::packet, 1> single;
    ASSERT_EQ(read_one(single, ec), 1);
    EXPECT_EQ(std::string_view(single[0].data.data(), single[0].data.size()), "one");
    ASSERT_EQ(read_one(single, ec), 1);
    EXPECT_EQ(std::string_view(single[0].data.data(), single[0].data.size()), "two");
}

TEST_F(udp_fixture, waits_for_readability)
{
    bool readable = false;
    sock.async_wait(udp::socket::wait_read, [&](error_code const& ec) { readable = !ec; });
    // Runs what is ready without blocking. The pending wait still counts as work, so the context
    // does not stop and run_for below needs no restart.
    ioc.poll();
    EXPECT_FALSE(readable);
    send_from_peer("wake");
    // Returns as soon as the handler has run and no work is left; the five seconds are only the
    // upper bound.
    ioc.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(readable);
}

TEST_F(udp_fixture, sends_directly_without_a_proxy)
{
    error_code ec;
    sock.send(peer.local_endpoint(), std::string_view("hello"), ec, {});
    EXPECT_FALSE(ec);
    sock.send_hostname("127.0.0.1", peer.local_endpoint().port(), std::string_view("named"), ec, {});
    EXPECT_FALSE(ec);
    // Without a relay a name must be a literal; nothing is looked up.
    sock.send_hostname("tracker.test", 80, std::string_view("x"), ec, {});
    EXPECT_TRUE(ec.failed());

    char buf[100];
    udp::endpoint from;
    // These receives block, as receive_at_peer has not switched peer to non-blocking in this test.
    // They run after the sends, so both datagrams should already be queued.
    auto n = peer.receive_from(boost::asio::buffer(buf), from);
    EXPECT_EQ(std::string_view(buf, n), "hello");
    n = peer.receive_from(boost::asio::buffer(buf), from);
    EXPECT_EQ(std::string_view(buf, n), "named");
    EXPECT_EQ(from, here);
}

TEST_F(udp_fixture, a_batch_arrives_as_the_same_datagrams_in_order) { expect_each_batch_arrives_in_order(); }

TEST_F(udp_fixture, segmented_runs_are_read_as_the_datagrams_sent)
{
    // Between two of our sockets a run sent segmented can arrive as one buffer; read cuts it apart
    // again, over as many reads as the span needs, and never hands on more than one batch.
    udp_socket sender{ioc, {}};
    error_code ec;
    sender.bind({make_address("127.0.0.1"), 0}, ec);
    ASSERT_FALSE(ec) << ec.message();
    udp::endpoint const from(make_address("127.0.0.1"), std::uint16_t(sender.local_port()));

    struct
    {
        char const* name;
        std::vector<std::size_t> sizes;
        // How many slots each read is offered. With 7 slots, 150 datagrams take at least 22 reads,
        // so a received buffer may have to be handed out over several of them.
        std::size_t span;
    } const cases[] = {
        {"runs of one size, whole batches", std::vector<std::size_t>(150, 1200), 60},
        {"runs of one size, a few at a time", std::vector<std::size_t>(150, 1200), 7},
        {"runs ended by shorter ones", {1400, 1400, 1400, 90, 1400, 1400, 700, 700, 1, 1400}, 3},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> sent;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) sent.emplace_back(c.sizes[i], char('a' + i % 26));
        std::vector<std::span<char const>> datagrams(sent.begin(), sent.end());
        // The whole batch, up to 150 * 1200 = 180000 bytes, is sent before the first read, so the
        // receive buffer has to hold it all; larger cases risk drops.
        ASSERT_EQ(sender.send_batch(here, datagrams, ec, flags::peer_connection), int(sent.size()));

        std::vector<udp_socket::packet> packets(c.span);
        std::vector<std::string> got;
        for (int reads = 0; reads < 1000 && got.size() < sent.size(); ++reads)
        {
            int const n = read_one(packets, ec);
            ASSERT_LE(n, std::min<int>(int(c.span), udp_socket::max_read_batch));
            if (n == 0) break;
            // Only the first n slots belong to this read; the others may still hold packets of an
            // earlier one.
            for (udp_socket::packet const& p : std::span(packets).first(std::size_t(n)))
            {
                EXPECT_EQ(p.from, from);
                got.emplace_back(p.data.data(), p.data.size());
            }
        }
        // Compares the boundaries as well as the bytes: two datagrams left joined would give fewer
        // strings than were sent.
        EXPECT_EQ(got, sent);
        // Also shows that no piece of a divided buffer is still waiting inside the socket.
        EXPECT_EQ(sock.read(packets, ec), 0);
        EXPECT_EQ(ec, asio_error::would_block);
    }
}

// Whether the kernel refuses a segmentation-offload send of two datagrams on the socket.
bool refuses_segmentation(int fd, udp::endpoint const& to)
{
    // 200 bytes at a segment size of 100 make the two datagrams.
    std::array<char, 200> payload{};
    iovec v{payload.data(), payload.size()};
    // The buffer is accessed through a cmsghdr pointer, so it needs that type's alignment, which a
    // plain char array does not promise.
    struct alignas(cmsghdr)
    {
        char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    } control{};
    msghdr m{};
    // msg_name is not const in msghdr, but sendmsg only reads the address.
    m.msg_name = const_cast<void*>(static_cast<void const*>(to.data()));
    m.msg_namelen = socklen_t(to.size());
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = control.bytes;
    // Must be set before CMSG_FIRSTHDR, which returns null when the length has no room for a
    // header.
    m.msg_controllen = sizeof(control.bytes);
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counted for the buffer.
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::uint16_t const segment = 100;
    std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
    // Any failure counts as a refusal. On success the two datagrams really have gone to the
    // target, and the caller has to deal with them.
    return ::sendmsg(fd, &m, MSG_DONTWAIT) < 0;
}

TEST_F(udp_fixture, a_batch_the_kernel_will_not_segment_goes_out_datagram_by_datagram)
{
    // A socket that sends without checksums cannot have its datagrams segmented by the kernel:
    // every run is refused and goes again through plain sendmmsg.
    int const on = 1;
    int const fd = sock.native_socket().native_handle();
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)), 0);
    if (!refuses_segmentation(fd, peer.local_endpoint()))
    {
        // The accepted probe put two datagrams in peer's queue; each call takes one.
        receive_at_peer();
        receive_at_peer();
        GTEST_SKIP() << "this kernel segments a socket's sends without checksums";
    }
    // A refused probe delivered nothing, so peer's queue is empty when the batches start.
    expect_each_batch_arrives_in_order();
}

TEST_F(udp_fixture, dont_fragment_is_set_for_the_send_only)
{
    using mtu_discover = boost::asio::detail::socket_option::integer<IPPROTO_IP, IP_MTU_DISCOVER>;
    mtu_discover before;
    // The value is compared with the socket's own earlier one because the default depends on the
    // system's configuration.
    sock.native_socket().get_option(before);
    error_code ec;
    sock.send(peer.local_endpoint(), std::string_view("df"), ec, flags::dont_fragment);
    EXPECT_FALSE(ec);
    mtu_discover after;
    sock.native_socket().get_option(after);
    EXPECT_EQ(after.value(), before.value());
}

TEST_F(udp_fixture, buffers_grow_for_utp_and_never_shrink)
{
    using rcvbuf = boost::asio::socket_base::receive_buffer_size;
    using sndbuf = boost::asio::socket_base::send_buffer_size;
    rcvbuf receive_before;
    sndbuf send_before;
    sock.native_socket().get_option(receive_before);
    sock.native_socket().get_option(send_before);

    error_code ec;
    // The first flag is for the send buffer and the second for the receive buffer: this call must
    // leave the send size as it was.
    sock.raise_buffers_for_utp(false, true, ec);
    ASSERT_FALSE(ec) << ec.message();
    rcvbuf receive_raised;
    sndbuf send_kept;
    sock.native_socket().get_option(receive_raised);
    sock.native_socket().get_option(send_kept);
    // Even a system that caps buffers at its default lets a socket have twice the default.
    EXPECT_GT(receive_raised.value(), receive_before.value());
    EXPECT_EQ(send_kept.value(), send_before.value());

    // Asks for the receive buffer a second time, which must neither grow it again nor shrink it.
    sock.raise_buffers_for_utp(true, true, ec);
    ASSERT_FALSE(ec) << ec.message();
    rcvbuf receive_again;
    sndbuf send_raised;
    sock.native_socket().get_option(receive_again);
    sock.native_socket().get_option(send_raised);
    EXPECT_EQ(receive_again.value(), receive_raised.value());
    EXPECT_GT(send_raised.value(), send_before.value());
}

TEST_F(udp_fixture, closed_gives_bad_file_descriptor)
{
    sock.close();
    error_code ec;
    sock.send(peer.local_endpoint(), std::string_view("x"), ec, {});
    EXPECT_EQ(ec, boost::system::errc::bad_file_descriptor);
    sock.send_hostname("127.0.0.1", 1, std::string_view("x"), ec, {});
    EXPECT_EQ(ec, boost::system::errc::bad_file_descriptor);
    std::array<std::span<char const>, 1> const batch{std::string_view("x")};
    // The count of datagrams sent is 0, so a caller can't take the batch for partly sent.
    EXPECT_EQ(sock.send_batch(peer.local_endpoint(), batch, ec, {}), 0);
    EXPECT_EQ(ec, boost::system::errc::bad_file_descriptor);
    std::array<udp_socket::packet, 1> packets;
    EXPECT_EQ(sock.read(packets, ec), 0);
    EXPECT_EQ(ec, asio_error::bad_descriptor);
}

// A resolver whose lookups never finish: the association stays down.
struct silent_resolver final : aux::resolver_interface
{
    int asked = 0;
    // The callback is dropped without being called; only the number of lookups is kept.
    void async_resolve(std::string const&, aux::resolver_flags, callback_t) override { ++asked; }
    void abort() override {}
    void set_cache_timeout(int) override {}
};

TEST(udp_socket, the_proxied_rule)
{
    boost::asio::io_context ioc;
    aux::alert_manager alerts(10, {});
    // Shared by all cases, so asked adds up: four socks5 cases and one socks5_pw case make 5
    // lookups, including those whose datagram goes out directly.
    silent_resolver resolver;
    struct
    {
        int type;
        bool peers;
        bool trackers;
        udp_send_flags_t send_flags;
        // Whether the datagram had to go through the proxy and so must fail. With socks5 and
        // trackers off, one flagged tracker_connection goes out directly, while one without flags
        // is refused. With type none nothing is refused, though both settings are on.
        bool refused;
    } const cases[] = {
        {settings_pack::none, true, true, {}, false},
        {settings_pack::socks5, true, true, {}, true},
        {settings_pack::socks5, true, true, flags::peer_connection, true},
        {settings_pack::socks5, true, false, flags::tracker_connection, false},
        {settings_pack::socks5, true, false, {}, true},
        {settings_pack::socks5_pw, false, true, flags::peer_connection, false},
        {settings_pack::http, true, true, flags::tracker_connection, true},
        {settings_pack::socks4, false, false, flags::peer_connection | flags::tracker_connection, false},
    };
    udp::socket peer(ioc, udp::endpoint(make_address("127.0.0.1"), 0));
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.type);
        udp_socket sock(ioc, {});
        error_code ec;
        // Opened before the settings are applied, since settings on a closed socket start no
        // association and the lookup count would come out short.
        sock.open(udp::v4(), ec);
        ASSERT_FALSE(ec);
        aux::proxy_settings s;
        s.type = std::uint8_t(c.type);
        s.hostname = "proxy.test";
        s.proxy_peer_connections = c.peers;
        s.proxy_tracker_connections = c.trackers;
        sock.set_proxy_settings(s, alerts, resolver, false);
        // The association never comes up, so a datagram meant for the proxy must fail here and not
        // fall back to a direct send.
        sock.send(peer.local_endpoint(), std::string_view("x"), ec, c.send_flags);
        if (c.refused)
            EXPECT_EQ(ec, boost::system::errc::permission_denied);
        else
            EXPECT_FALSE(ec) << ec.message();
        // A literal address, because a direct send does not look names up; the cases that are not
        // refused would otherwise fail for that reason.
        sock.send_hostname("127.0.0.1", peer.local_endpoint().port(), std::string_view("x"), ec, c.send_flags);
        EXPECT_EQ(ec == boost::system::errc::permission_denied, c.refused);
    }
    // Only the SOCKS5 types start an association.
    EXPECT_EQ(resolver.asked, 5);
}

TEST(udp_socket, settings_on_a_closed_socket_start_nothing)
{
    boost::asio::io_context ioc;
    aux::alert_manager alerts(10, {});
    silent_resolver resolver;
    udp_socket sock(ioc, {});
    aux::proxy_settings s;
    s.type = settings_pack::socks5_pw;
    // SOCKS5 password authentication gives each length in one byte, so 255 is the most that fits;
    // the 300 characters are cut to that.
    s.username = std::string(300, 'u');
    s.password = std::string(300, 'p');
    sock.set_proxy_settings(s, alerts, resolver, false);
    EXPECT_EQ(sock.get_proxy_settings().username.size(), 255u);
    EXPECT_EQ(sock.get_proxy_settings().password.size(), 255u);
    error_code ec;
    // Opening afterwards does not make up for it: the stored settings alone start no lookup.
    sock.open(udp::v4(), ec);
    EXPECT_EQ(resolver.asked, 0);
}

TEST(udp_socket, bind_opens_for_the_endpoints_family)
{
    boost::asio::io_context ioc;
    udp_socket sock(ioc, {});
    error_code ec;
    // The socket was never opened, so bind has to open it and take the family from the address; an
    // IPv4 socket could not bind to ::1.
    sock.bind({make_address("::1"), 0}, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(sock.local_endpoint(ec).address().is_v6());
    EXPECT_NE(sock.local_port(), 0);
}

TEST_F(udp_fixture, direct_datagrams_are_dropped_while_everything_goes_through_a_proxy)
{
    aux::alert_manager alerts(10, {});
    silent_resolver resolver;
    aux::proxy_settings s;
    s.type = settings_pack::socks5;
    s.hostname = "proxy.test";
    s.proxy_peer_connections = true;
    s.proxy_tracker_connections = true;
    sock.set_proxy_settings(s, alerts, resolver, false);
    // These come straight from peer and not through a relay. A single read has to discard all five
    // and report would_block, as if nothing had arrived.
    for (int i = 0; i < 5; ++i) send_from_peer("direct");
    std::array<udp_socket::packet, 50> packets;
    error_code ec;
    // Loopback datagrams are queued by the time the send returns.
    EXPECT_EQ(sock.read(packets, ec), 0);
    EXPECT_EQ(ec, asio_error::would_block);
}

} // namespace
} // namespace quillon
