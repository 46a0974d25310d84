// The SAM control connection against the tests' bridge on loopback: session creation, the own
// destination, queued lookups, closing and destruction.
#include "quillon/aux/i2p_connection.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <boost/asio/error.hpp>

#include "quillon/i2p_error.hpp"
#include "quillon/settings_pack.hpp"
#include "support/fake_sam_bridge.hpp"
#include "support/run_until.hpp"

namespace quillon {
namespace {

using aux::i2p_connection;
using bridge_t = test::fake_sam_bridge;

struct lookup_result
{
    error_code error;
    std::string destination;
};

struct connection_fixture : ::testing::Test
{
    boost::asio::io_context ioc;
    bridge_t bridge;

    std::optional<error_code> open(i2p_connection& c, int port)
    {
        std::optional<error_code> result;
        c.open("127.0.0.1", port, {}, [&](error_code const& ec) { result = ec; });
        EXPECT_TRUE(test::run_until(ioc, [&] { return result.has_value(); }));
        return result;
    }
    // Waits (bounded) for the bridge to have received a line.
    bool bridge_got(std::string const& line)
    {
        for (int i = 0; i < 500; ++i)
        {
            for (auto const& l : bridge.lines())
                if (l == line) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(connection_fixture, open_creates_a_session_and_learns_its_destination)
{
    i2p_connection c(ioc);
    EXPECT_FALSE(c.is_open());
    aux::i2p_session_options options;
    options.inbound_quantity = 2;
    std::optional<error_code> result;
    c.open("127.0.0.1", bridge.port(), options, [&](error_code const& ec) { result = ec; });
    EXPECT_FALSE(c.is_open());
    ASSERT_TRUE(test::run_until(ioc, [&] { return result.has_value(); }));
    EXPECT_EQ(*result, error_code());
    EXPECT_TRUE(c.is_open());

    std::string const id = c.session_id();
    ASSERT_EQ(id.size(), 40u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(c.local_endpoint(), bridge.destination_of(id));
    EXPECT_FALSE(c.local_endpoint().empty());
    auto const lines = bridge.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "HELLO VERSION MIN=3.1 MAX=3.1");
    EXPECT_EQ(lines[1], "SESSION CREATE STYLE=STREAM ID=" + id
                            + " DESTINATION=TRANSIENT SIGNATURE_TYPE=7 i2cp.leaseSetEncType=4,0 inbound.quantity=2 "
                              "outbound.quantity=3 inbound.length=3 outbound.length=3 inbound.lengthVariance=0 "
                              "outbound.lengthVariance=0");
    EXPECT_EQ(lines[2], "NAMING LOOKUP NAME=ME");

    auto const ps = c.proxy();
    EXPECT_EQ(ps.type, settings_pack::i2p_proxy);
    EXPECT_EQ(ps.hostname, "127.0.0.1");
    EXPECT_EQ(ps.port, bridge.port());
}

TEST_F(connection_fixture, open_while_it_learns_its_own_destination)
{
    // The session exists, but the answer to NAMING LOOKUP NAME=ME has not ended its line yet: the
    // connection counts as open, so the session's check does not take it for lost and reconnect.
    bridge.script("NAMING LOOKUP NAME=ME", "NAMING REPLY RESULT=OK NAME=ME VALUE=");
    i2p_connection c(ioc);
    bool done = false;
    c.open("127.0.0.1", bridge.port(), {}, [&](error_code const&) { done = true; });
    ASSERT_TRUE(test::run_until(ioc, [&] { return bridge.lines().size() == 3; }));
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    EXPECT_TRUE(c.is_open());
    EXPECT_EQ(c.local_endpoint(), "");
    // Meanwhile a lookup waits behind it instead of writing into the unfinished exchange.
    bool looked_up = false;
    c.async_name_lookup("x.i2p", [&](error_code const&, std::string_view) { looked_up = true; });
    ioc.restart();
    ioc.poll();
    EXPECT_FALSE(looked_up);
    EXPECT_EQ(bridge.lines().back(), "NAMING LOOKUP NAME=ME");
}

TEST_F(connection_fixture, opening_again_empty_hosts_and_new_ports)
{
    i2p_connection c(ioc);
    // Still connecting: the second open with the same bridge is dropped, handler and all.
    bridge.hold_replies(true);
    int first = 0;
    int second = 0;
    c.open("127.0.0.1", bridge.port(), {}, [&](error_code const&) { ++first; });
    std::string const id = c.session_id();
    c.open("127.0.0.1", bridge.port(), {}, [&](error_code const&) { ++second; });
    EXPECT_EQ(c.session_id(), id);
    // The held HELLO is never answered; a new port makes a new stream and session id.
    bridge_t other;
    ASSERT_EQ(open(c, other.port()), error_code());
    EXPECT_NE(std::string(c.session_id()), id);
    EXPECT_EQ(c.port(), other.port());
    EXPECT_EQ(first + second, 0);
    EXPECT_FALSE(c.local_endpoint().empty());

    // Open already: the same bridge once more does nothing.
    c.open("127.0.0.1", other.port(), {}, [&](error_code const&) { ++second; });
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(second, 0);

    // An empty host is stored and nothing more: the open stream stays as it was.
    c.open("", 0, {}, [&](error_code const&) { ++second; });
    EXPECT_EQ(c.hostname(), "");
    EXPECT_TRUE(c.is_open());
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(second, 0);
}

TEST_F(connection_fixture, own_destination_of_a_replaced_stream_answers_for_nobody)
{
    // The first bridge has created the session but leaves the answer to NAMING LOOKUP NAME=ME
    // unfinished; meanwhile the port changes and the second bridge's open completes.
    auto first_bridge = std::make_unique<bridge_t>();
    first_bridge->script("NAMING LOOKUP NAME=ME", "NAMING REPLY RESULT=OK NAME=ME VALUE=stale");
    i2p_connection c(ioc);
    int first_calls = 0;
    c.open("127.0.0.1", first_bridge->port(), {}, [&](error_code const&) { ++first_calls; });
    ASSERT_TRUE(test::run_until(ioc, [&] { return first_bridge->lines().size() == 3; }));
    ASSERT_EQ(open(c, bridge.port()), error_code());
    std::string const own = bridge.destination_of(c.session_id());
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(c.local_endpoint(), own);

    // The first bridge goes away: its stream's lookup ends with an error, which is no news of the
    // connection that replaced it. Nothing else is pending, so the run ends once it has been seen.
    first_bridge.reset();
    ioc.restart();
    ioc.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(ioc.stopped());
    EXPECT_EQ(c.local_endpoint(), own);
    EXPECT_EQ(first_calls, 0);
    EXPECT_TRUE(c.is_open());
}

TEST_F(connection_fixture, open_failures)
{
    struct
    {
        char const* what;
        char const* prefix;
        char const* reply;
        error_code error;
        bool open_after;
    } const cases[] = {
        {"duplicated id", "SESSION CREATE", "SESSION STATUS RESULT=DUPLICATED_ID\n",
         error_code(i2p_errors::duplicated_id, i2p_category()), false},
        {"malformed HELLO reply", "HELLO", "HELLO THERE\n", error_code(i2p_errors::parse_failed, i2p_category()),
         false},
        {"own destination unknown", "NAMING LOOKUP NAME=ME", "NAMING REPLY RESULT=KEY_NOT_FOUND\n",
         error_code(i2p_errors::key_not_found, i2p_category()), true},
        {"bridge hangs up", "SESSION CREATE", "", boost::asio::error::eof, false},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        bridge.script(c.prefix, c.reply);
        i2p_connection conn(ioc);
        EXPECT_EQ(open(conn, bridge.port()), c.error);
        EXPECT_EQ(conn.local_endpoint(), "");
        EXPECT_EQ(conn.is_open(), c.open_after);
    }

    // After a failed own-destination lookup the control stream still serves lookups.
    bridge.add_name("x.i2p", "xdest");
    bridge.script("NAMING LOOKUP NAME=ME", "NAMING REPLY RESULT=I2P_ERROR\n");
    i2p_connection conn(ioc);
    EXPECT_EQ(open(conn, bridge.port()), error_code(i2p_errors::i2p_error, i2p_category()));
    std::optional<lookup_result> r;
    conn.async_name_lookup("x.i2p", [&](error_code const& ec, std::string_view d) { r = {ec, std::string(d)}; });
    ASSERT_TRUE(test::run_until(ioc, [&] { return r.has_value(); }));
    EXPECT_EQ(r->error, error_code());
    EXPECT_EQ(r->destination, "xdest");

    // Nobody listens: the connect's error.
    int port = 0;
    {
        boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    i2p_connection refused(ioc);
    EXPECT_EQ(open(refused, port), error_code(boost::asio::error::connection_refused));
}

TEST_F(connection_fixture, lookups_run_one_at_a_time_in_request_order)
{
    bridge.add_name("a.i2p", "adest");
    bridge.add_name("c.i2p", "cdest");
    i2p_connection c(ioc);
    std::vector<std::string> answers;
    bool next_started_first = false;
    // Asked before the session exists: they wait for the own destination.
    c.async_name_lookup("a.i2p", [&](error_code const& ec, std::string_view d) {
        answers.push_back(std::string(d) + "/" + std::to_string(ec.value()));
        // The next lookup is written before this answer runs.
        next_started_first = bridge_got("NAMING LOOKUP NAME=b.i2p");
    });
    c.async_name_lookup("b.i2p", [&](error_code const& ec, std::string_view d) {
        answers.push_back(std::string(d) + "/" + std::to_string(ec.value()));
    });
    c.async_name_lookup("c.i2p", [&](error_code const& ec, std::string_view d) {
        answers.push_back(std::string(d) + "/" + std::to_string(ec.value()));
    });
    ASSERT_EQ(open(c, bridge.port()), error_code());
    ASSERT_TRUE(test::run_until(ioc, [&] { return answers.size() == 3; }));
    EXPECT_TRUE(next_started_first);
    // Unknown names get key not found and no destination; the next runs on the same stream.
    EXPECT_EQ(answers, (std::vector<std::string>{"adest/0", "/7", "cdest/0"}));
    auto const lines = bridge.lines();
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - 3, lines.end()),
        (std::vector<std::string>{"NAMING LOOKUP NAME=a.i2p", "NAMING LOOKUP NAME=b.i2p", "NAMING LOOKUP NAME=c.i2p"}));
    EXPECT_TRUE(c.is_open());

    // A name that would add a command is refused before it is written, and the stream stays.
    std::optional<lookup_result> r;
    c.async_name_lookup("x.i2p\nSTREAM ACCEPT ID=1", [&](error_code const& ec, std::string_view d) {
        r = {ec, std::string(d)};
    });
    ASSERT_TRUE(test::run_until(ioc, [&] { return r.has_value(); }));
    EXPECT_EQ(r->error, boost::asio::error::invalid_argument);
    EXPECT_TRUE(c.is_open());
    EXPECT_EQ(bridge.lines().size(), lines.size());
}

TEST_F(connection_fixture, close_answers_running_and_queued_lookups_destruction_drops_them)
{
    {
        i2p_connection c(ioc);
        ASSERT_EQ(open(c, bridge.port()), error_code());
        bridge.hold_replies(true);
        std::vector<error_code> errors;
        for (char const* name : {"a.i2p", "b.i2p", "c.i2p"})
            c.async_name_lookup(name, [&](error_code const& ec, std::string_view d) {
                EXPECT_TRUE(d.empty());
                errors.push_back(ec);
            });
        ASSERT_TRUE(bridge_got("NAMING LOOKUP NAME=a.i2p"));
        // The write's completion runs, so that the lookup waits for its reply.
        ioc.restart();
        ioc.poll();
        error_code ec;
        c.close(ec);
        ASSERT_TRUE(test::run_until(ioc, [&] { return errors.size() == 3; }));
        EXPECT_EQ(errors[0], boost::asio::error::operation_aborted);
        EXPECT_TRUE(errors[1].failed());
        EXPECT_TRUE(errors[2].failed());
        EXPECT_FALSE(c.is_open());
        bridge.hold_replies(false);

        // Closed now: a new lookup is answered, not queued for a stream that never comes back.
        std::optional<error_code> late;
        c.async_name_lookup("d.i2p", [&](error_code const& e, std::string_view) { late = e; });
        EXPECT_FALSE(late.has_value());
        ASSERT_TRUE(test::run_until(ioc, [&] { return late.has_value(); }));
        EXPECT_EQ(*late, boost::asio::error::not_connected);
    }
    {
        // A lookup that waited for a failed open gets the open's error.
        bridge.script("SESSION CREATE", "SESSION STATUS RESULT=I2P_ERROR\n");
        i2p_connection c(ioc);
        std::optional<error_code> opened;
        std::optional<error_code> looked_up;
        c.open("127.0.0.1", bridge.port(), {}, [&](error_code const& e) { opened = e; });
        c.async_name_lookup("a.i2p", [&](error_code const& e, std::string_view) { looked_up = e; });
        ASSERT_TRUE(test::run_until(ioc, [&] { return opened.has_value() && looked_up.has_value(); }));
        EXPECT_EQ(*opened, error_code(i2p_errors::i2p_error, i2p_category()));
        EXPECT_EQ(*looked_up, *opened);
    }
    {
        int calls = 0;
        {
            i2p_connection c(ioc);
            bridge.hold_replies(true);
            c.open("127.0.0.1", bridge.port(), {}, [&](error_code const&) { ++calls; });
            c.async_name_lookup("a.i2p", [&](error_code const&, std::string_view) { ++calls; });
            ASSERT_TRUE(bridge_got("HELLO VERSION MIN=3.1 MAX=3.1"));
        }
        ioc.restart();
        ioc.run_for(std::chrono::milliseconds(50));
        EXPECT_EQ(calls, 0);
    }
}

} // namespace
} // namespace quillon
