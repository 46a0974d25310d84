#include "quillon/aux/udp_tracker_connection.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tracker/tracker_fixture.hpp"

using namespace tracker_test;

namespace {

// Every test announces to its own port: the connection-id cache is shared by the whole process.
struct udp_tracker : tracker_fixture, ::testing::Test
{
    std::uint32_t tid_of(std::size_t datagram) const { return std::uint32_t(read_be(sent.at(datagram).bytes, 12, 4)); }

    // Answers the connect request with this connection id.
    bool connect_reply(std::uint64_t connection_id, char const* from = "127.0.0.1", int port = 0)
    {
        int const p = port ? port : sent.back().to.port();
        return reply(be(0, 4) + be(tid_of(sent.size() - 1), 4) + be(connection_id, 8), from, p);
    }
};

} // namespace

TEST_F(udp_tracker, connect_announce_and_reply_byte_for_byte)
{
    auto r = request("udp://tracker.test:7001/announce");
    r.downloaded = 1;
    r.left = 2;
    r.uploaded = 3;
    r.key = 0xabcd1234;
    queue(std::move(r));
    run();

    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 7001));
    std::string const& connect = sent[0].bytes;
    ASSERT_EQ(connect.size(), 16u);
    EXPECT_EQ(read_be(connect, 0, 8), 0x41727101980u);
    EXPECT_EQ(read_be(connect, 8, 4), 0u);
    std::uint32_t const connect_tid = tid_of(0);
    EXPECT_NE(connect_tid, 0u);

    EXPECT_TRUE(connect_reply(0x1122334455667788));
    ASSERT_EQ(sent.size(), 2u);
    std::string const& a = sent[1].bytes;
    ASSERT_EQ(a.size(), 109u);
    EXPECT_EQ(read_be(a, 0, 8), 0x1122334455667788u);
    EXPECT_EQ(read_be(a, 8, 4), 1u);
    std::uint32_t const announce_tid = tid_of(1);
    EXPECT_NE(announce_tid, connect_tid);
    EXPECT_EQ(a.substr(16, 20), std::string(20, 'i'));
    EXPECT_EQ(a.substr(36, 20), std::string(20, 'p'));
    EXPECT_EQ(read_be(a, 56, 8), 1u);
    EXPECT_EQ(read_be(a, 64, 8), 2u);
    EXPECT_EQ(read_be(a, 72, 8), 3u);
    EXPECT_EQ(read_be(a, 80, 4), 2u); // started
    EXPECT_EQ(read_be(a, 84, 4), 0u);
    EXPECT_EQ(read_be(a, 88, 4), 0xabcd1234u);
    EXPECT_EQ(read_be(a, 92, 4), 50u);
    EXPECT_EQ(read_be(a, 96, 2), 6881u);
    EXPECT_EQ(a.substr(98), std::string("\x02\x09/announce"));

    // A reply to the old transaction id is not taken.
    EXPECT_FALSE(reply(be(1, 4) + be(connect_tid, 4) + be(10, 4) + be(0, 8), "127.0.0.1", 7001));

    std::string const peer = std::string("\x01\x02\x03\x04\x00\x50", 6);
    EXPECT_TRUE(reply(be(1, 4) + be(announce_tid, 4) + be(10, 4) + be(3, 4) + be(4, 4) + peer, "127.0.0.1", 7001));
    run();
    ASSERT_EQ(requester->responses.size(), 1u);
    auto const& resp = requester->responses[0];
    EXPECT_EQ(resp.interval, 300);
    EXPECT_EQ(resp.min_interval, 60);
    EXPECT_EQ(resp.incomplete, 3);
    EXPECT_EQ(resp.complete, 4);
    ASSERT_EQ(resp.peers4.size(), 1u);
    EXPECT_EQ(resp.peers4[0], (ipv4_peer_entry{{1, 2, 3, 4}, 80}));
    EXPECT_EQ(requester->tracker_ip, boost::asio::ip::make_address("127.0.0.1"));
    EXPECT_TRUE(requester->failures.empty());
    EXPECT_TRUE(man.empty());
    EXPECT_EQ(stats[counters::sent_tracker_bytes], 16 + 28 + 109 + 28);
}

TEST_F(udp_tracker, connection_ids_are_reused_per_address_and_port_until_they_expire)
{
    queue(request("udp://tracker.test:7002/announce"));
    run();
    ASSERT_TRUE(connect_reply(77));
    ASSERT_EQ(sent.size(), 2u);

    // The same tracker within the expiry: the announce goes first with the cached id.
    queue(request("udp://tracker.test:7002/announce"));
    run();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].bytes.size(), 109u);
    EXPECT_EQ(read_be(sent[2].bytes, 0, 8), 77u);

    // Another port of the same address is another tracker: it must be asked for its own id.
    queue(request("udp://tracker.test:7003/announce"));
    run();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].bytes.size(), 16u);
    EXPECT_EQ(sent[3].to.port(), 7003);

    // An id kept for no time has expired by the next announce: it is asked for again.
    settings.set_int(settings_pack::udp_tracker_token_expiry, 0);
    ASSERT_TRUE(connect_reply(78));
    ASSERT_EQ(sent.size(), 5u);
    queue(request("udp://tracker.test:7003/announce"));
    run();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[5].bytes.size(), 16u);
    EXPECT_EQ(read_be(sent[5].bytes, 0, 8), 0x41727101980u);
}

TEST_F(udp_tracker, url_data_follows_the_path)
{
    struct row
    {
        std::string url;
        std::size_t size;
        int port;
    };
    std::string const long_path = "/" + std::string(299, 'x');
    std::vector<row> const rows = {
        {"udp://tracker.test", 101, 443},
        {"udp://tracker.test:7004" + long_path, 355, 7004},
        {"udp://tracker.test:7005/?a=1", 98 + 2 + 5, 7005},
    };
    for (auto const& r : rows)
    {
        sent.clear();
        queue(request(r.url));
        run();
        ASSERT_EQ(sent.size(), 1u) << r.url;
        EXPECT_EQ(sent[0].to.port(), r.port);
        ASSERT_TRUE(connect_reply(5));
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].bytes.size(), r.size) << r.url;
    }
}

TEST_F(udp_tracker, announce_ip_unless_anonymous)
{
    settings.set_str(settings_pack::announce_ip, "192.0.2.7");
    queue(request("udp://tracker.test:7006/announce"));
    run();
    ASSERT_TRUE(connect_reply(1));
    EXPECT_EQ(read_be(sent[1].bytes, 84, 4), 0xc0000207u);

    settings.set_bool(settings_pack::anonymous_mode, true);
    queue(request("udp://tracker.test:7006/announce"));
    run();
    EXPECT_EQ(read_be(sent[2].bytes, 84, 4), 0u);
}

TEST_F(udp_tracker, scrape_exchange)
{
    auto r = request("udp://tracker.test:7007/announce");
    r.flags = tracker_request::scrape;
    queue(std::move(r));
    run();
    ASSERT_TRUE(connect_reply(9));
    std::string const& s = sent.at(1).bytes;
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(read_be(s, 0, 8), 9u);
    EXPECT_EQ(read_be(s, 8, 4), 2u);
    EXPECT_EQ(s.substr(16), std::string(20, 'i'));

    EXPECT_TRUE(reply(be(2, 4) + be(tid_of(1), 4) + be(5, 4) + be(9, 4) + be(7, 4), "127.0.0.1", 7007));
    run();
    ASSERT_EQ(requester->scrapes.size(), 1u);
    EXPECT_EQ(requester->scrapes[0].complete, 5);
    EXPECT_EQ(requester->scrapes[0].incomplete, 7);
    EXPECT_EQ(requester->scrapes[0].downloaded, 9);
    EXPECT_EQ(requester->scrapes[0].downloaders, -1);
}

TEST_F(udp_tracker, failures_are_reported_once_with_retry_30)
{
    // An error reply, a partial peer entry, a short scrape reply.
    queue(request("udp://tracker.test:7008/announce"));
    run();
    ASSERT_TRUE(connect_reply(1));
    EXPECT_FALSE(reply(be(3, 4) + be(tid_of(1), 4) + "denied", "127.0.0.1", 7008));
    run();

    queue(request("udp://tracker.test:7008/announce"));
    run();
    EXPECT_FALSE(reply(be(1, 4) + be(tid_of(2), 4) + be(10, 4) + be(0, 8) + "abcde", "127.0.0.1", 7008));
    run();

    auto s = request("udp://tracker.test:7008/announce");
    s.flags = tracker_request::scrape;
    queue(std::move(s));
    run();
    EXPECT_TRUE(reply(be(2, 4) + be(tid_of(3), 4) + be(1, 4), "127.0.0.1", 7008));
    run();

    ASSERT_EQ(requester->failures.size(), 3u);
    EXPECT_EQ(requester->failures[0].ec, errors::tracker_failure);
    EXPECT_EQ(requester->failures[0].op, operation_t::bittorrent);
    EXPECT_EQ(requester->failures[0].msg, "denied");
    EXPECT_EQ(requester->failures[1].ec, errors::invalid_tracker_response_length);
    EXPECT_EQ(requester->failures[2].ec, errors::invalid_tracker_response_length);
    for (auto const& f : requester->failures) EXPECT_EQ(f.retry, 30);
    EXPECT_TRUE(man.empty());
}

TEST_F(udp_tracker, ipv6_trackers_send_18_byte_peers)
{
    resolver.hosts["v6.test"] = {boost::asio::ip::make_address("::1")};
    auto r = request("udp://v6.test:7009/announce");
    r.outgoing_socket = listen_socket_handle(listen6);
    queue(std::move(r));
    run();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].to.address().is_v6());
    ASSERT_TRUE(connect_reply(3, "::1"));
    std::string peer(16, '\0');
    peer[15] = 1;
    peer += be(6881, 2);
    EXPECT_TRUE(reply(be(1, 4) + be(tid_of(1), 4) + be(900, 4) + be(0, 8) + peer, "::1", 7009));
    run();
    ASSERT_EQ(requester->responses.size(), 1u);
    ASSERT_EQ(requester->responses[0].peers6.size(), 1u);
    EXPECT_EQ(requester->responses[0].peers6[0].port, 6881);
    EXPECT_EQ(requester->responses[0].interval, 900);
}

TEST_F(udp_tracker, replies_from_elsewhere_are_ignored)
{
    queue(request("udp://tracker.test:7010/announce"));
    run();
    EXPECT_FALSE(connect_reply(1, "127.0.0.9", 7010));
    EXPECT_FALSE(connect_reply(1, "127.0.0.1", 7011));
    // A connect reply one byte short is ignored too.
    EXPECT_FALSE(reply(be(0, 4) + be(tid_of(0), 4) + be(1, 7), "127.0.0.1", 7010));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_FALSE(man.empty());
}

TEST_F(udp_tracker, an_error_reply_moves_to_the_next_address_with_fresh_timeouts)
{
    resolver.hosts["two.test"] = {boost::asio::ip::make_address("127.0.0.1"),
                                  boost::asio::ip::make_address("127.0.0.2")};
    queue(request("udp://two.test:7012/announce"));
    run();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to.address(), boost::asio::ip::make_address("127.0.0.1"));
    EXPECT_FALSE(reply(be(3, 4) + be(tid_of(0), 4) + "busy", "127.0.0.1", 7012));
    run();

    // The second address is asked, and the timer re-armed for it fails nothing.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].to.address(), boost::asio::ip::make_address("127.0.0.2"));
    EXPECT_TRUE(requester->failures.empty());
    ASSERT_TRUE(connect_reply(4, "127.0.0.2"));
    EXPECT_TRUE(reply(be(1, 4) + be(tid_of(2), 4) + be(400, 4) + be(0, 8), "127.0.0.2", 7012));
    run();
    EXPECT_TRUE(requester->failures.empty());
    ASSERT_EQ(requester->responses.size(), 1u);
    EXPECT_EQ(requester->tracker_ip, boost::asio::ip::make_address("127.0.0.2"));
}

TEST_F(udp_tracker, start_failures)
{
    struct row
    {
        std::string url;
        error_code ec;
        operation_t op;
        int retry;
    };
    std::vector<row> const rows = {
        {"udp://x.i2p:1/a", errors::unsupported_url_protocol, operation_t::hostname_lookup, 0},
        {"udp://unknown.test:1/a", boost::asio::error::host_not_found, operation_t::hostname_lookup, 30},
        {"udp://tracker.test:bad/a", errors::invalid_port, operation_t::parse_address, 0},
    };
    for (auto const& r : rows) queue(request(r.url));
    run();
    ASSERT_EQ(requester->failures.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        auto const it = std::find(requester->failed_urls.begin(), requester->failed_urls.end(), rows[i].url);
        ASSERT_NE(it, requester->failed_urls.end()) << rows[i].url;
        auto const& g = requester->failures[std::size_t(it - requester->failed_urls.begin())];
        EXPECT_EQ(g.ec, rows[i].ec) << rows[i].url;
        EXPECT_EQ(g.op, rows[i].op) << rows[i].url;
        EXPECT_EQ(g.retry, rows[i].retry) << rows[i].url;
    }
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(man.empty());
}

TEST_F(udp_tracker, a_failed_send_is_reported)
{
    send_error = boost::asio::error::bad_descriptor;
    queue(request("udp://tracker.test:7013/announce"));
    run();
    ASSERT_EQ(requester->failures.size(), 1u);
    EXPECT_EQ(requester->failures[0].ec, error_code(boost::asio::error::bad_descriptor));
    EXPECT_EQ(requester->failures[0].op, operation_t::sock_write);
    EXPECT_EQ(requester->failures[0].retry, 30);
}

TEST_F(udp_tracker, a_silent_tracker_times_out)
{
    settings.set_int(settings_pack::tracker_receive_timeout, 1);
    settings.set_int(settings_pack::tracker_completion_timeout, 1);
    queue(request("udp://tracker.test:7014/announce"));
    ioc.restart();
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (requester->failures.empty() && std::chrono::steady_clock::now() < deadline)
        ioc.run_for(std::chrono::milliseconds(100));
    ASSERT_EQ(requester->failures.size(), 1u);
    EXPECT_EQ(requester->failures[0].ec, errors::timed_out);
    EXPECT_EQ(requester->failures[0].op, operation_t::timer);
    EXPECT_EQ(requester->failures[0].retry, 30);
    EXPECT_TRUE(man.empty());
}
