// The I2P stream's chains over loopback, against a bridge that answers from a script.
#include "quillon/aux/i2p_stream.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/net_test_support.hpp"
#include "quillon/i2p_error.hpp"

namespace quillon {
namespace {

using server = test::scripted_server;
using stream_command = i2p_stream::command;

// Both tests that pass a session id use this one, and the connect test expects it back unchanged
// in the STREAM CONNECT line.
constexpr char stream_session_id[] = "00112233445566778899aabbccddeeff00112233";

// Runs the context until the handler has stored a result, then polls once more so that a handler
// wrongly called twice shows as calls == 2. Both references must name the variables that the
// handler writes to.
std::optional<error_code> wait_for_stream(boost::asio::io_context& ioc, std::optional<error_code> const& result,
                                          int& calls)
{
    EXPECT_TRUE(test::run_until(ioc, [&] { return result.has_value(); }));
    // A context that has run out of work is stopped, and poll() would run nothing until it is
    // restarted.
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(calls, 1);
    return result;
}

// The endpoint passed is empty because the stream goes to the bridge named with set_proxy. The
// caller must therefore set the proxy and any command, session id and destination first.
std::optional<error_code> connect_stream(boost::asio::io_context& ioc, i2p_stream& s)
{
    std::optional<error_code> result;
    int calls = 0;
    s.async_connect({}, [&](error_code const& ec) {
        result = ec;
        ++calls;
    });
    return wait_for_stream(ioc, result, calls);
}

// Sends one lookup over the connection that the stream already has, so connect_stream must have
// succeeded before. The answer is left in s.name_lookup().
std::optional<error_code> lookup_on_stream(boost::asio::io_context& ioc, i2p_stream& s, std::string name)
{
    std::optional<error_code> result;
    int calls = 0;
    s.set_name_lookup(std::move(name));
    s.send_name_lookup([&](error_code const& ec) {
        result = ec;
        ++calls;
    });
    return wait_for_stream(ioc, result, calls);
}

TEST(i2p_stream, connect_leaves_the_peers_bytes_in_the_stream)
{
    boost::asio::io_context ioc;
    // The status line and the peer's first bytes leave in a single send, so they can arrive
    // together. The last step waits for the five bytes of "reply".
    server bridge({server::expect_until{"\n"}, server::send{"HELLO REPLY RESULT=OK VERSION=3.1\n"},
                   server::expect_until{"\n"}, server::send{"STREAM STATUS RESULT=OK\nfirst"}, server::expect{5}});
    i2p_stream s(ioc);
    s.set_proxy("127.0.0.1", bridge.port());
    s.set_command(stream_command::connect);
    s.set_session_id(stream_session_id);
    s.set_destination("peer~dest=");
    ASSERT_EQ(connect_stream(ioc, s), error_code());

    std::string got(5, '\0');
    // This reads the socket under the stream. Had the handshake read past the status line's
    // newline, "first" would be missing here and the read would block.
    boost::asio::read(s.next_layer(), boost::asio::buffer(got));
    EXPECT_EQ(got, "first");
    boost::asio::write(s.next_layer(), boost::asio::buffer(std::string("reply")));
    error_code ec;
    s.close(ec);
    // The script has to finish before received() holds everything that was sent.
    bridge.wait();
    EXPECT_EQ(bridge.received(), std::string("HELLO VERSION MIN=3.1 MAX=3.1\nSTREAM CONNECT ID=") + stream_session_id
                                     + " DESTINATION=peer~dest=\nreply");
}

TEST(i2p_stream, control_connection_serves_lookups_until_a_malformed_line)
{
    boost::asio::io_context ioc;
    // No command is set here, so the second exchange is answered with a SESSION STATUS line.
    // Connecting uses up the first two replies and each lookup one more.
    server bridge({server::expect_until{"\n"}, server::send{"HELLO REPLY RESULT=OK\n"}, server::expect_until{"\n"},
                   server::send{"SESSION STATUS RESULT=OK DESTINATION=own\n"}, server::expect_until{"\n"},
                   server::send{"NAMING REPLY RESULT=KEY_NOT_FOUND NAME=gone.i2p\n"}, server::expect_until{"\n"},
                   server::send{"NAMING REPLY RESULT=OK NAME=x.i2p VALUE=xdest\n"}, server::expect_until{"\n"},
                   server::send{"garbage\n"}});
    i2p_stream s(ioc);
    s.set_proxy("127.0.0.1", bridge.port());
    s.set_session_id(stream_session_id);
    ASSERT_EQ(connect_stream(ioc, s), error_code());
    EXPECT_EQ(s.destination(), "own");

    // A refusal leaves the control connection open for the next lookup.
    EXPECT_EQ(lookup_on_stream(ioc, s, "gone.i2p"), error_code(i2p_errors::key_not_found, i2p_category()));
    EXPECT_TRUE(s.is_open());
    EXPECT_EQ(lookup_on_stream(ioc, s, "x.i2p"), error_code());
    // name_lookup() held the question "x.i2p" and now holds the VALUE field of the reply.
    EXPECT_EQ(s.name_lookup(), "xdest");
    // A line that is no reply at all is treated unlike a refusal: the lookup fails and the stream
    // closes.
    EXPECT_EQ(lookup_on_stream(ioc, s, "y.i2p"), error_code(i2p_errors::parse_failed, i2p_category()));
    EXPECT_FALSE(s.is_open());
    bridge.wait();
    // Only the three lookups are compared, in order and back to back, which leaves the wording of
    // the session line open.
    EXPECT_NE(
        bridge.received().find("NAMING LOOKUP NAME=gone.i2p\nNAMING LOOKUP NAME=x.i2p\nNAMING LOOKUP NAME=y.i2p\n"),
        std::string::npos);
}

TEST(i2p_stream, bridge_failures)
{
    boost::asio::io_context ioc;
    {
        // The bridge hangs up in the middle of its reply line.
        server bridge({server::expect_until{"\n"}, server::send{"HELLO REP"}, server::close_now{}});
        i2p_stream s(ioc);
        s.set_proxy("127.0.0.1", bridge.port());
        EXPECT_EQ(connect_stream(ioc, s), error_code(boost::asio::error::eof));
        EXPECT_FALSE(s.is_open());
    }
    {
        // Closing the stream while it waits for the reply aborts the exchange.
        server bridge({server::expect_until{"\n"}});
        i2p_stream s(ioc);
        s.set_proxy("127.0.0.1", bridge.port());
        std::optional<error_code> result;
        s.async_connect({}, [&](error_code const& ec) { result = ec; });
        // The loop stops as soon as the socket is open. The script sends nothing, so only the
        // close below can end the exchange.
        ASSERT_TRUE(test::run_until(ioc, [&] { return s.is_open(); }));
        error_code ec;
        s.close(ec);
        ASSERT_TRUE(test::run_until(ioc, [&] { return result.has_value(); }));
        EXPECT_EQ(*result, boost::asio::error::operation_aborted);
    }
}

} // namespace
} // namespace quillon
