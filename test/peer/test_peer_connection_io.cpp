// Moving bytes: messages both ways over loopback in random chunks, the follow-up read on every
// stream that can read at once, the send barrier, partial writes moving request offsets, coalescing small writes, and IP overhead.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "net/net_test_support.hpp"
#include "peer/peer_fixture.hpp"
#include "quillon/aux/http_stream.hpp"
#include "quillon/aux/i2p_stream.hpp"
#include "quillon/aux/rtc_stream.hpp"
#include "quillon/aux/socks5_stream.hpp"
#include "rtc/rtc_test_support.hpp"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

using aux::traffic_stats;

// Both adding the torrent and attaching the incoming connection use this one hash of twenty 'm'
// bytes; with different hashes the connection would not find its torrent.
info_hash_t torrent_hash() { return info_hash_t(sha1_hash(std::string(20, 'm'))); }

// An incoming connection from the raw peer, attached and receiving.
std::shared_ptr<test_protocol_connection> receiving(peer_fixture& f, raw_peer& peer)
{
    // The torrent is in the session before the connection is attached by its hash. Attaching and
    // starting then run in one go on the network thread, so no read completes between them.
    f.add_torrent(torrent_hash());
    auto c = f.accept_in(peer);
    f.loop.on_network_thread([&] {
        c->attach_incoming(torrent_hash());
        c->start_receive();
    });
    return c;
}

int count_events(std::vector<peer_fixture::seen_alert> const& alerts, peer_log_event e)
{
    // The type is tested as well as the event, so an alert of another kind is not counted for what
    // its event field holds.
    return int(std::count_if(alerts.begin(), alerts.end(),
                             [e](auto const& a) { return a.type == peer_log_alert::alert_type && a.event == e; }));
}

// Covers framing in both directions: the peer's byte stream is cut without regard to message
// borders, and the same messages are then sent back through the connection.
TEST(peer_connection_io, random_chunks_arrive_as_the_messages_sent_both_ways)
{
    peer_fixture f;
    raw_peer peer;
    auto c = receiving(f, peer);

    // The fixed seed repeats the same messages and chunk sizes on each run with a given standard
    // library, so a failure can be reproduced.
    std::mt19937 rng(23);
    std::vector<std::string> sent;
    std::string stream;
    for (int i = 0; i < 300; ++i)
    {
        // Messages 0, 20, 40 and so on up to 280 may reach 100000 bytes, the others 2000. The
        // lower bound of 0 also allows an empty message, which is a bare length prefix on the
        // wire.
        std::string m(std::size_t(std::uniform_int_distribution<int>(0, i % 20 == 0 ? 100000 : 2000)(rng)), '\0');
        for (char& ch : m) ch = char(rng());
        stream += framed(m);
        sent.push_back(std::move(m));
    }
    for (std::size_t at = 0; at < stream.size();)
    {
        // A chunk of 1 to 9000 bytes can split a length prefix or hold several messages at once.
        // The minimum cuts the last chunk to what is left, and since a chunk is never empty the
        // loop ends.
        std::size_t const n =
            std::min<std::size_t>(std::uniform_int_distribution<std::size_t>(1, 9000)(rng), stream.size() - at);
        peer.write(std::string_view(stream).substr(at, n));
        at += n;
    }
    // A disconnect ends the wait too, so a connection that rejects the stream fails on the next
    // line instead of running into the timeout.
    ASSERT_TRUE(f.wait_for([&] { return c->messages.size() == sent.size() || c->is_disconnecting(); }));
    EXPECT_FALSE(c->is_disconnecting());
    EXPECT_EQ(c->messages, sent);
    f.loop.on_network_thread([&] {
        // Just the four-byte length prefix of each message counts as protocol here: 300 messages
        // give 1200 bytes, whatever their bodies hold.
        EXPECT_EQ(c->statistics().channel(traffic_stats::download_protocol).m_total, 4 * std::int64_t(sent.size()));
        EXPECT_LE(c->recv_buffer().capacity(), f.ses().settings().get_int(settings_pack::max_peer_recv_buffer_size));
    });

    // The other way: the connection's messages reach the peer whole and in order.
    f.loop.on_network_thread([&] {
        for (std::string const& m : sent) c->send_message(m);
    });
    std::string expected;
    for (std::string const& m : sent) expected += framed(m);
    // Comparing to a bool keeps a failure from printing the whole binary stream.
    EXPECT_EQ(peer.read(expected.size()) == expected, true);
    f.loop.on_network_thread([&] { c->disconnect({}, operation_t::bittorrent); });
}

TEST(peer_connection_io, a_read_that_fills_the_buffer_is_followed_by_a_read_without_blocking)
{
    // The two sizes lie on either side of the first read's 104 bytes: 50 leaves room in the
    // buffer, so nothing follows at once, while 5000 fills it and must cause exactly one further
    // read.
    for (std::size_t bytes : {std::size_t(50), std::size_t(5000)})
    {
        SCOPED_TRACE(bytes);
        peer_fixture f;
        raw_peer peer;
        f.add_torrent(torrent_hash());
        auto c = f.accept_in(peer);
        // Attached but not yet reading: start_receive is held back until the bytes have arrived,
        // or the first read could complete with just part of them.
        f.loop.on_network_thread([&] { c->attach_incoming(torrent_hash()); });
        // Everything is waiting on the socket before the first read of at most 104 bytes.
        peer.write(framed(std::string(bytes - 4, 'x')));
        // Gives loopback time to deliver the whole message, since the count below depends on all
        // of it waiting when the first read runs.
        std::this_thread::sleep_for(50ms);
        f.pop_alerts();
        f.loop.on_network_thread([&] { c->start_receive(); });
        ASSERT_TRUE(f.wait_for([&] { return c->messages.size() == 1; }));
        auto const alerts = f.pop_alerts();
        EXPECT_EQ(count_events(alerts, peer_log_event::SYNC_READ), bytes > 104 ? 1 : 0);
        f.loop.on_network_thread([&] { c->disconnect({}, operation_t::bittorrent); });
    }
}

// The bytes an incoming connection's first read leaves waiting, in one message.
std::string const waiting_payload(5000 - 4, 'w');

// Starts the connection's reads with the whole message waiting, more than its first read of at most
// 104 bytes: the read that fills the buffer is followed by one read of the rest at once.
void expect_the_rest_read_at_once(peer_fixture& f, std::shared_ptr<test_protocol_connection> const& c)
{
    f.loop.on_network_thread([&] { c->attach_incoming(torrent_hash()); });
    // Drops the lines logged so far, so that the SYNC_READ lines collected below come from the
    // reads started next.
    f.pop_alerts();
    f.loop.on_network_thread([&] { c->start_receive(); });
    ASSERT_TRUE(f.wait_for([&] { return !c->messages.empty() || c->is_disconnecting(); }));
    EXPECT_EQ(c->messages, std::vector<std::string>{waiting_payload});
    std::vector<std::string> sync_reads;
    for (auto const& a : f.pop_alerts())
        if (a.type == peer_log_alert::alert_type && a.event == peer_log_event::SYNC_READ)
            sync_reads.push_back(a.log_line);
    // The framed message is 4 + 4996 = 5000 bytes. After a first read of at most 104, at least
    // 4896 remain, and they must come in one read, not several.
    ASSERT_EQ(sync_reads.size(), 1u);
    int max = 0;
    int ret = 0;
    // The direction marker in front is skipped by %*s, which sscanf does not count, so a full
    // match returns 2 for the two numbers.
    ASSERT_EQ(std::sscanf(sync_reads[0].c_str(), "%*s SYNC_READ [ max: %d ret: %d", &max, &ret), 2) << sync_reads[0];
    EXPECT_GT(ret, 0);
    // Equal numbers mean the read got all it asked for. Together with the single read and the
    // complete message, it asked for exactly what was waiting.
    EXPECT_EQ(ret, max) << sync_reads[0];
    f.loop.on_network_thread([&] { c->disconnect({}, operation_t::bittorrent); });
}

// A stream of the kind connected through the proxy on port, with `waiting` of the peer's bytes behind
// the proxy's reply, made the socket of an incoming connection as an accepted one would be.
template <typename Stream, typename Configure>
std::shared_ptr<test_protocol_connection> through_proxy(peer_fixture& f, int port, std::size_t waiting,
                                                        Configure configure)
{
    // Shared with the completion handler, which may still run after this function has given up
    // waiting. The empty optional means no answer yet, as distinct from an answer without error.
    auto const result = std::make_shared<std::optional<error_code>>();
    std::unique_ptr<Stream> s;
    f.loop.on_network_thread([&] {
        s = std::make_unique<Stream>(f.loop.ios);
        s->set_proxy("127.0.0.1", port);
        // Runs before async_connect, because a stream such as the I2P one needs its command,
        // session and destination set before it starts talking to the proxy.
        configure(*s);
        s->async_connect(test::test_net, [result](error_code const& ec) { *result = ec; });
    });
    // An empty optional compares unequal to a value, so this stays false until the handler has
    // reported success. The byte count is checked as well, since the peer's bytes may arrive later
    // than the proxy's reply.
    bool const ready = f.wait_for([&] {
        error_code ec;
        return *result == error_code() && s->available(ec) >= waiting;
    });
    // Not an ASSERT, which cannot be used in a function returning a value, and the stream still
    // has to be destroyed below. The caller sees the failure as a null connection.
    EXPECT_TRUE(ready) << (result->has_value() ? result->value().message() : "no answer");
    std::shared_ptr<test_protocol_connection> c;
    f.loop.on_network_thread([&] {
        if (ready)
        {
            // The socket takes over the connected stream along with the bytes waiting in it. The
            // session holds the connection before start is called.
            c = f.make_connection(aux::polymorphic_socket(std::move(*s)), test::test_net);
            f.ses().insert_peer(c);
            c->start();
        }
        // Destroyed on the network thread in either case: after the move this is just the emptied
        // stream object, otherwise it is the stream that never became ready.
        s.reset();
    });
    return c;
}

TEST(peer_connection_io, a_read_through_a_proxy_that_fills_the_buffer_reads_what_waits_at_once)
{
    using server = test::scripted_server;
    using connect_fn = std::function<std::shared_ptr<test_protocol_connection>(peer_fixture&, int, std::size_t)>;
    struct row
    {
        char const* name;
        // What the proxy reads and answers before the tunnel carries the peer's bytes.
        std::vector<server::step> handshake;
        // Hides the stream's type, so that three different instantiations of through_proxy fit in
        // one table.
        connect_fn connect;
    };
    // Static, so the lambda in the I2P row can use it without a capture.
    static constexpr char session_id[] = "00112233445566778899aabbccddeeff00112233";
    // The SOCKS5 sizes follow from the protocol: the greeting is version, method count and one
    // method, 3 bytes; the request is 4 bytes of header, 4 of IPv4 address and 2 of port, 10 in
    // all. HTTP and I2P requests are read up to their terminator instead, as their length varies.
    row const rows[] = {
        {"SOCKS5",
         {server::expect{3}, server::send{test::hex_bytes("05 00")}, server::expect{10},
          server::send{test::hex_bytes("05 00 00 01 7F 00 00 01 00 50")}},
         [](peer_fixture& f, int port, std::size_t waiting) {
             return through_proxy<socks5_stream>(f, port, waiting, [](socks5_stream&) {});
         }},
        {"HTTP",
         {server::expect_until{"\r\n\r\n"}, server::send{"HTTP/1.1 200 Connection established\r\n\r\n"}},
         [](peer_fixture& f, int port, std::size_t waiting) {
             return through_proxy<aux::http_stream>(f, port, waiting, [](aux::http_stream&) {});
         }},
        {"I2P",
         {server::expect_until{"\n"}, server::send{"HELLO REPLY RESULT=OK VERSION=3.1\n"}, server::expect_until{"\n"},
          server::send{"STREAM STATUS RESULT=OK\n"}},
         [](peer_fixture& f, int port, std::size_t waiting) {
             return through_proxy<i2p_stream>(f, port, waiting, [](i2p_stream& s) {
                 s.set_command(i2p_stream::command::connect);
                 s.set_session_id(session_id);
                 s.set_destination("peer~dest=");
             });
         }},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        std::vector<server::step> script = r.handshake;
        // The peer's message is the last step of the script, so it follows directly on the reply
        // that opens the tunnel.
        script.emplace_back(server::send{framed(waiting_payload)});
        // Outlives the session, which closes the tunnel the proxy holds open.
        server proxy(std::move(script));
        peer_fixture f;
        f.add_torrent(torrent_hash());
        auto const c = r.connect(f, proxy.port(), framed(waiting_payload).size());
        ASSERT_NE(c, nullptr);
        expect_the_rest_read_at_once(f, c);
    }
}

TEST(peer_connection_io, a_read_over_webrtc_that_fills_the_buffer_reads_what_waits_at_once)
{
    // Outlives the session, which drops the stream over its channel.
    rtc::test::negotiated_pair pair;
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.wait_open());
    std::string const message = framed(waiting_payload);
    rtc::binary bytes(message.size());
    std::memcpy(bytes.data(), message.data(), message.size());
    // The answering side plays the remote peer. Its message is sent before the stream exists and
    // waits in the offered channel, which the connection's stream is then built on.
    pair.answered->send(bytes);
    peer_fixture f;
    f.add_torrent(torrent_hash());
    ASSERT_TRUE(f.wait_for([&] { return pair.offered->availableAmount() >= message.size(); }));
    std::shared_ptr<test_protocol_connection> c;
    f.loop.on_network_thread([&] {
        aux::polymorphic_socket s(aux::rtc_stream(f.loop.ios, aux::rtc_stream_init{pair.offerer, pair.offered}));
        error_code ec;
        tcp::endpoint const remote = s.remote_endpoint(ec);
        // A failed ASSERT leaves just the lambda, not the test, which is why c is checked for null
        // again afterwards.
        ASSERT_FALSE(ec) << ec.message();
        c = f.make_connection(std::move(s), remote);
        f.ses().insert_peer(c);
        c->start();
    });
    ASSERT_NE(c, nullptr);
    expect_the_rest_read_at_once(f, c);
}

TEST(peer_connection_io, a_read_without_blocking_grows_the_buffer_no_further_than_its_limit_nor_a_cached_batch)
{
    // One receive buffer setting with the bound it leads to: the smaller of the setting and 256
    // KiB.
    struct case_t
    {
        int limit;
        // What a read without blocking may grow the buffer to.
        int bound;
    };
    // A small limit bounds the reads; the default one (2 MiB) leaves them at 256 KiB.
    for (case_t const k : {case_t{64 * 1024, 64 * 1024}, case_t{2 * 1024 * 1024, 256 * 1024}})
    {
        SCOPED_TRACE(k.limit);
        peer_fixture f;
        settings_pack p;
        p.set_int(settings_pack::max_peer_recv_buffer_size, k.limit);
        // Applied before the peer is accepted, so the connection works under this limit from its
        // first read.
        f.apply(p);
        raw_peer peer;
        f.add_torrent(torrent_hash());
        auto c = f.accept_in(peer);
        f.loop.on_network_thread([&] { c->attach_incoming(torrent_hash()); });
        // Far more than the bound is waiting on the socket when the first read completes.
        std::vector<std::string> sent;
        std::string stream;
        // About four times the bound: 262144 / 10000 gives 26 messages for 64 KiB, and 1048576 /
        // 10000 gives 104 for 256 KiB. The buffer therefore cannot take everything in one read.
        for (int i = 0; i < 4 * k.bound / 10000; ++i)
        {
            sent.emplace_back(10000, char('a' + i % 26));
            stream += framed(sent.back());
        }
        // Written from a thread of its own because the write can block once the socket buffers are
        // full, and nothing is read until this thread calls start_receive. The stream must stay
        // alive until the join.
        std::thread writer([&] { peer.write(stream); });
        // The writer has filled the socket before the first read starts, however late it ran.
        EXPECT_TRUE(f.wait_for([&] {
            error_code ec;
            return c->socket().available(ec) >= 64 * 1024;
        }));
        f.pop_alerts();
        f.loop.on_network_thread([&] { c->start_receive(); });
        ASSERT_TRUE(f.wait_for([&] { return c->messages.size() == sent.size() || c->is_disconnecting(); }));
        writer.join();
        EXPECT_EQ(c->messages, sent);
        int sync_reads = 0;
        for (auto const& a : f.pop_alerts())
        {
            if (a.type != peer_log_alert::alert_type || a.event != peer_log_event::SYNC_READ) continue;
            ++sync_reads;
            // The offset of 5 skips the text "max: ", and stoi stops at the first character after
            // the number.
            auto const at = a.message.find("max: ");
            ASSERT_NE(at, std::string::npos) << a.message;
            EXPECT_LE(std::stoi(a.message.substr(at + 5)), k.bound) << a.message;
        }
        // Without at least one such read the loop above would have checked no bound at all.
        EXPECT_GE(sync_reads, 1);
        f.loop.on_network_thread([&] {
            EXPECT_LE(c->recv_buffer().capacity(), k.bound);
            c->disconnect({}, operation_t::bittorrent);
        });
    }
}

TEST(peer_connection_io, after_a_read_the_next_one_is_in_flight_and_no_second_read_starts_beside_it)
{
    peer_fixture f;
    raw_peer peer;
    auto c = receiving(f, peer);
    peer.write(framed("first"));
    ASSERT_TRUE(f.wait_for([&] { return c->messages.size() == 1; }));
    // Disk completions and bandwidth grants call start_receive at any time; while the read issued
    // at the end of the last one is pending, they must leave its buffer alone.
    f.loop.on_network_thread([&] {
        // One read is already pending here, so the three extra calls must change nothing. A second
        // read into the same buffer would corrupt or reorder the messages that follow.
        EXPECT_TRUE(c->reading());
        for (int i = 0; i < 3; ++i) c->start_receive();
    });
    std::string const big(70000, 'b');
    // The large message needs the buffer to grow well past what the pending read was given, and
    // the short one behind it shows that the framing is still in step afterwards.
    peer.write(framed(big) + framed("last"));
    ASSERT_TRUE(f.wait_for([&] { return c->messages.size() == 3 || c->is_disconnecting(); }));
    EXPECT_EQ(c->messages, (std::vector<std::string>{"first", big, "last"}));
    f.loop.on_network_thread([&] { c->disconnect({}, operation_t::bittorrent); });
}

TEST(peer_connection_io, the_send_barrier_lets_out_its_bytes_and_then_asks_again)
{
    peer_fixture f;
    raw_peer peer;
    auto c = receiving(f, peer);
    f.pop_alerts();
    // With its prefix the message is 4 + 996 = 1000 bytes, which steps of 100 let out in exactly
    // ten writes.
    std::string const payload(996, 'b');
    f.loop.on_network_thread([&] {
        // A barrier of 0 holds everything back, so the connection has to ask before its first
        // byte. Each request lets out the next 100, hence ten calls for ten writes.
        c->barrier_step = 100;
        c->set_send_barrier(0);
        // Queued whole, then sent when the cork opens.
        aux::peer_connection::cork const k(*c);
        c->send_message(payload);
    });
    EXPECT_EQ(peer.read(1000), framed(payload));
    // The peer can have all the bytes before the connection has handled the completion of its last
    // write, so the test waits for that before it counts.
    ASSERT_TRUE(f.wait_for([&] { return c->send_buffer().empty() && !c->corked(); }));
    auto const alerts = f.pop_alerts();
    int writes = 0;
    for (auto const& a : alerts)
    {
        if (a.type != peer_log_alert::alert_type || a.event != peer_log_event::ASYNC_WRITE) continue;
        ++writes;
        EXPECT_NE(a.message.find("[ bytes: 100 ]"), std::string::npos) << a.message;
    }
    EXPECT_EQ(writes, 10);
    f.loop.on_network_thread([&] {
        EXPECT_EQ(c->barrier_calls, 10);
        c->disconnect({}, operation_t::bittorrent);
    });
}

TEST(peer_connection_io, small_writes_coalesce_in_one_buffer_without_a_second_send_attempt)
{
    peer_fixture f;
    auto c = f.idle_out();
    f.pop_alerts();
    f.loop.on_network_thread([&] {
        // The 100 bytes get a buffer of 128, leaving 28 spare. The second append fills exactly
        // that space, so no new buffer is needed.
        c->append_send(std::string(100, 'a'));
        EXPECT_EQ(c->send_buffer().num_buffers(), 1);
        EXPECT_EQ(c->send_buffer().capacity(), 128);
        c->append_send(std::string(28, 'b'));
        EXPECT_EQ(c->send_buffer().num_buffers(), 1);
        EXPECT_EQ(c->send_buffer().size(), 128);
    });
    // A connection still connecting does not write: the first append tried once, the second not.
    EXPECT_EQ(count_events(f.pop_alerts(), peer_log_event::CANNOT_WRITE), 1);
    f.loop.on_network_thread([&] { c->disconnect({}, operation_t::bittorrent); });
}

TEST(peer_connection_io, a_partial_write_moves_the_request_offsets_and_keeps_the_rest)
{
    peer_fixture f;
    auto c = f.idle_out();
    f.loop.on_network_thread([&] {
        c->append_send(std::string(300, 'r'));
        auto& q = c->sent_requests();
        q.emplace_back(piece_block{piece_index_t(0), 0});
        // Offsets count from the front of the send buffer. Sending 120 of the 300 bytes passes
        // this request at 50, which is then no longer in the buffer, and moves the one at 250 to
        // 250 - 120 = 130.
        q.back().send_buffer_offset = 50;
        q.emplace_back(piece_block{piece_index_t(0), 1});
        q.back().send_buffer_offset = 250;
        q.emplace_back(piece_block{piece_index_t(0), 2}); // already sent

        c->simulate_sent(120);
        EXPECT_EQ(c->send_buffer().size(), 180);
        EXPECT_EQ(q[0].send_buffer_offset, aux::requested_block::not_in_buffer);
        EXPECT_EQ(q[1].send_buffer_offset, 130u);
        EXPECT_EQ(q[2].send_buffer_offset, aux::requested_block::not_in_buffer);
        // These requests were put in by hand, so they are taken out before closing, which then
        // finds none outstanding.
        q.clear();
        c->disconnect({}, operation_t::bittorrent);
    });
}

TEST(peer_connection_io, ip_overhead_is_one_header_each_way_per_packet)
{
    struct row
    {
        int bytes;
        bool ipv6;
        int overhead;
    };
    // A 1500-byte packet carries 1460 bytes after 40 of IPv4 and TCP headers, or 1440 after 60
    // with IPv6. One byte more needs a second packet and doubles the overhead, while 0 bytes still
    // count as one packet.
    row const rows[] = {{1460, false, 40}, {1461, false, 80}, {0, false, 40}, {1440, true, 60}, {1441, true, 120}};
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.bytes);
        peer_fixture f;
        auto c = f.idle_out(r.ipv6 ? tcp::endpoint(boost::asio::ip::make_address("::1"), 1) : loopback(1));
        f.loop.on_network_thread([&] {
            c->account_ip_overhead(r.bytes, r.ipv6);
            // The same amount is charged in both directions, as data one way is answered by
            // packets the other way.
            EXPECT_EQ(c->statistics().channel(traffic_stats::upload_ip_protocol).m_total, r.overhead);
            EXPECT_EQ(c->statistics().channel(traffic_stats::download_ip_protocol).m_total, r.overhead);
            c->disconnect({}, operation_t::bittorrent);
        });
    }
}

TEST(peer_connection_io, traffic_is_classified_into_payload_and_protocol)
{
    peer_fixture f;
    auto c = f.idle_out();
    f.loop.on_network_thread([&] {
        c->received_bytes(1000, 13);
        c->sent_bytes(500, 7);
        // Adds to the payload totals alone: 1000 + 10 downloaded and 500 + 20 uploaded. The
        // protocol totals and the counter of the current second stay as they were.
        c->add_stat(10, 20);
        EXPECT_EQ(c->statistics().channel(traffic_stats::download_payload).m_total, 1010);
        EXPECT_EQ(c->statistics().channel(traffic_stats::download_protocol).m_total, 13);
        EXPECT_EQ(c->statistics().channel(traffic_stats::upload_payload).m_total, 520);
        EXPECT_EQ(c->statistics().channel(traffic_stats::upload_protocol).m_total, 7);
        // Credited totals are not traffic of this second.
        EXPECT_EQ(c->statistics().channel(traffic_stats::download_payload).m_counter, 1000);
        auto const t = c->associated_torrent().lock();
        ASSERT_TRUE(t);
        // The torrent counts the 1000 bytes received through this connection but not the 10
        // credited to it.
        EXPECT_EQ(t->statistics(aux::download_payload).m_total, 1000);
        EXPECT_EQ(t->statistics(aux::upload_protocol).m_total, 7);
        c->disconnect({}, operation_t::bittorrent);
    });
}

} // namespace
} // namespace quillon::test
