#include "quillon/aux/tracker_manager.hpp"

#include <gtest/gtest.h>

#include "quillon/aux/tracker_connection.hpp"
#include "support/scripted_http_server.hpp"
#include "tracker/tracker_fixture.hpp"

using namespace tracker_test;

namespace {

struct manager : tracker_fixture, ::testing::Test
{};

} // namespace

TEST_F(manager, unknown_schemes_are_refused_after_the_call)
{
    std::vector<std::string> const urls = {"UDP://tracker.test:1/a",  "HTTP://tracker.test/announce",
                                           "WS://tracker.test/a",     "Wss://tracker.test/a",
                                           "gopher://tracker.test/a", "no-colon"};
    for (auto const& u : urls) queue(request(u));
    EXPECT_TRUE(requester->failures.empty());
    run();
    ASSERT_EQ(requester->failures.size(), urls.size());
    for (auto const& f : requester->failures)
    {
        EXPECT_EQ(f.ec, errors::unsupported_url_protocol);
        EXPECT_EQ(f.op, operation_t::parse_address);
        EXPECT_EQ(f.retry, 0);
    }
    EXPECT_EQ(requester->log.front(), "*** QUEUE_TRACKER_REQUEST [ listen_port: 6881 priority: 0 ]");
}

TEST_F(manager, after_stop_only_stop_announces_go)
{
    man.stop();
    queue(request("udp://tracker.test:7101/announce"));
    run();
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(requester->failures.empty());
    EXPECT_TRUE(requester->log.empty());

    queue(request("udp://tracker.test:7101/announce", event_t::stopped));
    run();
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(manager, datagrams_that_are_no_reply)
{
    EXPECT_FALSE(reply(std::string(7, 'x'), "127.0.0.1", 1));
    ASSERT_EQ(logger.lines.size(), 1u);
    EXPECT_EQ(logger.lines[0], "incoming packet from 127.0.0.1:1, not a UDP tracker message (7 Bytes)");

    EXPECT_FALSE(reply(be(4, 4) + be(1, 4), "127.0.0.1", 1));
    EXPECT_EQ(logger.lines.size(), 1u);

    EXPECT_FALSE(reply(be(1, 4) + be(0xabcdef, 4), "127.0.0.1", 1));
    ASSERT_EQ(logger.lines.size(), 2u);
    EXPECT_EQ(logger.lines[1], "incoming UDP tracker packet from 127.0.0.1:1 has invalid transaction ID (abcdef)");

    std::string const twelve = be(0, 4) + be(1, 4) + be(0, 4);
    EXPECT_FALSE(man.incoming_packet_hostname("tracker.test", std::span<char const>(twelve.data(), twelve.size())));
    EXPECT_EQ(logger.lines.size(), 2u);
}

TEST_F(manager, abort_keeps_stop_announces)
{
    queue(request("udp://tracker.test:7102/announce"));
    queue(request("udp://tracker.test:7103/announce", event_t::stopped));
    run();
    ASSERT_EQ(sent.size(), 2u);

    man.abort_all_requests(false);
    run();
    ASSERT_EQ(requester->failures.size(), 1u);
    EXPECT_EQ(requester->failures[0].ec, errors::announce_skipped);
    EXPECT_EQ(requester->failures[0].retry, 30);
    // The stop announce goes on, and the fall-back did not try another address.
    EXPECT_FALSE(man.empty());
    EXPECT_EQ(sent.size(), 2u);

    man.abort_all_requests(true);
    run();
    EXPECT_TRUE(man.empty());
    EXPECT_EQ(requester->failures.size(), 1u);
}

TEST_F(manager, a_gone_requester_hears_nothing_and_the_request_still_ends)
{
    queue(request("udp://tracker.test:7104/announce"));
    run();
    requester.reset();
    man.abort_all_requests(false);
    run();
    EXPECT_TRUE(man.empty());
}

namespace {

using quillon::test::scripted_http_server;

std::string const fast_reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nde";

std::string http_url(scripted_http_server const& s, std::string const& path = "/announce")
{
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

// The URLs of the HTTP requests started so far, in the order they started.
std::vector<std::string> started(recording_requester const& r)
{
    std::vector<std::string> out;
    for (auto const& l : r.log)
        if (l.starts_with("==> TRACKER_REQUEST [ url: ")) out.push_back(l.substr(27, l.find('?') - 27));
    return out;
}

} // namespace

TEST_F(manager, http_announces_beyond_the_limit_wait_for_a_slot)
{
    settings.set_int(settings_pack::max_concurrent_http_announces, 2);
    scripted_http_server a({{fast_reply}}), b({{""}}), c({{fast_reply}}), d({{fast_reply}});
    for (auto const* s : {&a, &b, &c, &d}) queue(request(http_url(*s)));
    EXPECT_EQ(stats[counters::num_queued_tracker_announces], 2);
    EXPECT_EQ(started(*requester), (std::vector<std::string>{http_url(a), http_url(b)}));

    // Each one that ends starts the next waiting one.
    EXPECT_TRUE(run_until(ioc, [&] { return requester->responses.size() == 3; }));
    EXPECT_EQ(started(*requester), (std::vector<std::string>{http_url(a), http_url(b), http_url(c), http_url(d)}));
    EXPECT_EQ(stats[counters::num_queued_tracker_announces], 0);
    EXPECT_FALSE(man.empty());

    man.abort_all_requests(true);
    EXPECT_TRUE(run_until(ioc, [&] { return man.empty(); }));
}

TEST_F(manager, priority_requests_overtake_the_waiting_ones_newest_first)
{
    settings.set_int(settings_pack::max_concurrent_http_announces, 1);
    scripted_http_server server({{fast_reply}, {fast_reply}, {fast_reply}, {fast_reply}});
    for (int i = 1; i <= 4; ++i)
    {
        auto r = request(http_url(server, "/announce" + std::to_string(i)));
        if (i >= 3) r.flags = tracker_request::priority;
        queue(r);
    }
    EXPECT_EQ(stats[counters::num_queued_tracker_announces], 3);
    EXPECT_TRUE(run_until(ioc, [&] { return requester->responses.size() == 4; }));
    EXPECT_EQ(started(*requester),
              (std::vector<std::string>{http_url(server, "/announce1"), http_url(server, "/announce4"),
                                        http_url(server, "/announce3"), http_url(server, "/announce2")}));
}

TEST_F(manager, raising_the_limit_starts_only_new_requests)
{
    settings.set_int(settings_pack::max_concurrent_http_announces, 2);
    scripted_http_server silent({{""}, {""}, {""}});
    for (int i = 0; i < 5; ++i) queue(request(http_url(silent, "/announce" + std::to_string(i))));
    EXPECT_EQ(stats[counters::num_queued_tracker_announces], 3);

    settings.set_int(settings_pack::max_concurrent_http_announces, 10);
    queue(request(http_url(silent, "/announce5")));
    EXPECT_EQ(stats[counters::num_queued_tracker_announces], 3);
    EXPECT_EQ(started(*requester).size(), 3u);
    EXPECT_EQ(started(*requester).back(), http_url(silent, "/announce5"));

    man.abort_all_requests(true);
    EXPECT_EQ(stats[counters::num_queued_tracker_announces], 0);
    EXPECT_TRUE(run_until(ioc, [&] { return man.empty(); }));
    run_for(ioc, std::chrono::milliseconds(50));
    EXPECT_TRUE(requester->failures.empty());
    EXPECT_TRUE(requester->responses.empty());
}

TEST_F(manager, waiting_http_announces_leave_the_manager_empty)
{
    settings.set_int(settings_pack::max_concurrent_http_announces, 0);
    queue(request("http://127.0.0.1:1/announce"));
    queue(request("https://127.0.0.1:1/announce"));
    EXPECT_EQ(stats[counters::num_queued_tracker_announces], 2);
    EXPECT_TRUE(man.empty());
    man.abort_all_requests(true);
    EXPECT_EQ(stats[counters::num_queued_tracker_announces], 0);
}

TEST_F(manager, abort_fails_http_announces_but_stop_announces_go_on)
{
    settings.set_int(settings_pack::max_concurrent_http_announces, 1);
    scripted_http_server silent({{""}}), stop({{fast_reply}});
    queue(request(http_url(silent)));
    queue(request(http_url(stop), event_t::stopped));
    queue(request(http_url(silent, "/announce.php")));

    man.abort_all_requests(false);
    EXPECT_EQ(stats[counters::num_queued_tracker_announces], 1);
    EXPECT_NE(std::find(requester->log.begin(), requester->log.end(), "aborting: " + http_url(silent, "/announce.php")),
              requester->log.end());

    // Once the running one has failed, the stop announce takes its slot.
    EXPECT_TRUE(run_until(ioc, [&] { return requester->responses.size() == 1; }));
    ASSERT_EQ(requester->failures.size(), 2u);
    for (auto const& f : requester->failures)
    {
        EXPECT_EQ(f.ec, errors::announce_skipped);
        EXPECT_EQ(f.op, operation_t::bittorrent);
        EXPECT_EQ(f.retry, 0);
    }
    EXPECT_EQ(started(*requester).back(), http_url(stop));
    EXPECT_TRUE(run_until(ioc, [&] { return man.empty(); }));
}

TEST(loggable_url, user_information_is_removed)
{
    EXPECT_EQ(quillon::aux::loggable_url("udp://user:secret@tracker.test:1/announce"), "udp://tracker.test:1/announce");
    EXPECT_EQ(quillon::aux::loggable_url("http://a@b@host/x?y=@"), "http://host/x?y=@");
    EXPECT_EQ(quillon::aux::loggable_url("http://host/a@b"), "http://host/a@b");
    EXPECT_EQ(quillon::aux::loggable_url("no-scheme@host"), "no-scheme@host");
}
