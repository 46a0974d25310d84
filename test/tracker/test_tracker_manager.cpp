#include "quillon/aux/tracker_manager.hpp"

#include <gtest/gtest.h>

#include "quillon/aux/tracker_connection.hpp"
#include "tracker/tracker_fixture.hpp"

using namespace tracker_test;

namespace {

struct manager : tracker_fixture, ::testing::Test
{};

} // namespace

TEST_F(manager, unknown_schemes_are_refused_after_the_call)
{
    std::vector<std::string> const urls = {"UDP://tracker.test:1/a", "ws://tracker.test/a", "wss://tracker.test/a",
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

TEST(loggable_url, user_information_is_removed)
{
    EXPECT_EQ(quillon::aux::loggable_url("udp://user:secret@tracker.test:1/announce"), "udp://tracker.test:1/announce");
    EXPECT_EQ(quillon::aux::loggable_url("http://a@b@host/x?y=@"), "http://host/x?y=@");
    EXPECT_EQ(quillon::aux::loggable_url("http://host/a@b"), "http://host/a@b");
    EXPECT_EQ(quillon::aux::loggable_url("no-scheme@host"), "no-scheme@host");
}
