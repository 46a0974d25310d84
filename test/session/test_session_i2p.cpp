// The session's I2P connection against the tests' SAM bridge: opening, the reconnection schedule
// on a test clock, the loss check of the tick, and the one accept stream at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "quillon/aux/i2p_connection.hpp"
#include "quillon/aux/i2p_stream.hpp"
#include "quillon/i2p_error.hpp"
#include "quillon/network_alerts.hpp"
#include "support/fake_sam_bridge.hpp"
#include "support/run_until.hpp"
#include "support/running_session.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// A port on 127.0.0.1 where nobody listens.
int closed_port()
{
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Polls pred, without a loop of the test's own, for at most 20 s.
template <typename Pred>
bool poll_until(Pred pred)
{
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    while (!pred())
    {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

settings_pack bridge_at(int port)
{
    settings_pack p;
    p.set_str(settings_pack::i2p_hostname, "127.0.0.1");
    p.set_int(settings_pack::i2p_port, port);
    return p;
}

// A session whose reconnection delays count in milliseconds (or the given unit).
struct i2p_session
{
    explicit i2p_session(std::chrono::steady_clock::duration unit = 1ms) : s(test::quiet_params())
    {
        s.sync_call([unit](aux::session_impl& impl) { impl.set_i2p_retry_unit(unit); });
        test::drain(s);
    }

    // Pops alerts until pred holds for what was collected (bounded by 20 s).
    template <typename Pred>
    bool collect_until(Pred pred)
    {
        auto const deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline)
        {
            s.wait_for_alert(50ms);
            for (alert* a : test::pop(s))
            {
                if (auto const* l = dynamic_cast<log_alert const*>(a)) logs.emplace_back(l->log_message());
                if (auto const* e = dynamic_cast<i2p_alert const*>(a)) i2p_errors.push_back(e->error);
                if (auto const* f = dynamic_cast<listen_failed_alert const*>(a))
                    listen_failures.push_back({f->listen_interface(), f->op, f->error, f->socket_type});
            }
            if (pred()) return true;
        }
        return false;
    }
    std::vector<std::string> lines_starting(std::string_view prefix) const
    {
        std::vector<std::string> out;
        for (auto const& l : logs)
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }
    template <typename F>
    auto on_network(F f)
    {
        return s.sync_call_ret([&](aux::session_impl& impl) { return f(impl); });
    }
    // The connection counts as open while it still looks up its own destination; the open has
    // completed once the accept stream it starts is waiting.
    bool opened()
    {
        return on_network([](auto& i) { return i.i2p_conn()->is_open() && i.i2p_accept_pending(); });
    }

    struct listen_failure
    {
        std::string interface;
        operation_t op;
        error_code error;
        socket_type_t type;
    };

    session s;
    std::vector<std::string> logs;
    std::vector<error_code> i2p_errors;
    std::vector<listen_failure> listen_failures;
};

TEST(session_i2p, failed_opens_retry_with_doubling_delays)
{
    i2p_session ses;
    test::apply_now(ses.s, bridge_at(closed_port()));
    std::vector<std::string> const expected = {"1", "2", "4", "8", "16", "32", "64", "128", "256", "300", "300"};
    ASSERT_TRUE(
        ses.collect_until([&] { return ses.lines_starting("scheduling i2p reconnection").size() >= expected.size(); }));
    auto const scheduled = ses.lines_starting("scheduling i2p reconnection in ");
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(scheduled[i], "scheduling i2p reconnection in " + expected[i] + " seconds");
    // One alert and one log line per failed attempt.
    auto const failed = ses.lines_starting("i2p open failed (");
    ASSERT_GE(failed.size(), expected.size());
    EXPECT_EQ(failed[0], "i2p open failed (" + std::to_string(int(ECONNREFUSED)) + ") Connection refused");
    EXPECT_GE(ses.i2p_errors.size(), expected.size());
    EXPECT_EQ(ses.i2p_errors[0], boost::asio::error::connection_refused);
    EXPECT_GE(ses.lines_starting("attempting i2p reconnection").size(), expected.size() - 1);
}

TEST(session_i2p, a_new_port_cancels_the_retry_and_connects_at_once)
{
    // Retries an hour away: only the port change can connect.
    i2p_session ses(1h);
    test::apply_now(ses.s, bridge_at(closed_port()));
    ASSERT_TRUE(ses.collect_until([&] { return !ses.lines_starting("scheduling i2p reconnection").empty(); }));

    test::fake_sam_bridge bridge;
    test::apply_now(ses.s, bridge_at(bridge.port()));
    ASSERT_TRUE(poll_until([&] { return ses.opened(); }));
    std::string const id = ses.on_network([](auto& i) { return std::string(i.i2p_session()); });
    EXPECT_EQ(ses.on_network([](auto& i) { return i.local_i2p_endpoint(); }), bridge.destination_of(id));
    auto const ps = ses.on_network([](auto& i) { return i.proxy_settings_for_i2p(); });
    EXPECT_EQ(ps.type, settings_pack::i2p_proxy);
    EXPECT_EQ(ps.hostname, "127.0.0.1");
    EXPECT_EQ(ps.port, bridge.port());

    // The next failure starts the schedule over at 1 s.
    ses.logs.clear();
    test::apply_now(ses.s, bridge_at(closed_port()));
    ASSERT_TRUE(ses.collect_until([&] { return !ses.lines_starting("scheduling i2p reconnection").empty(); }));
    EXPECT_EQ(ses.lines_starting("scheduling i2p reconnection")[0], "scheduling i2p reconnection in 1 seconds");

    // No host: the connection closes and nothing is scheduled.
    settings_pack off;
    off.set_str(settings_pack::i2p_hostname, "");
    test::apply_now(ses.s, off);
    EXPECT_FALSE(ses.on_network([](auto& i) { return i.i2p_conn()->is_open(); }));
    EXPECT_FALSE(ses.on_network([](auto& i) {
        i.schedule_i2p_reconnect();
        i.check_i2p_connection();
        return i.i2p_accept_pending();
    }));
}

TEST(session_i2p, the_tick_notices_a_lost_connection_and_reconnects)
{
    test::fake_sam_bridge bridge;
    i2p_session ses;
    test::apply_now(ses.s, bridge_at(bridge.port()));
    ASSERT_TRUE(poll_until([&] { return ses.opened(); }));
    ses.on_network([](auto& i) {
        error_code ec;
        i.i2p_conn()->close(ec);
        return 0;
    });
    ASSERT_TRUE(ses.collect_until([&] { return !ses.lines_starting("attempting i2p reconnection").empty(); }));
    EXPECT_EQ(ses.lines_starting("i2p connection lost, scheduling reconnection").size(), 1u);
    ASSERT_TRUE(poll_until([&] { return ses.opened(); }));
    int creates = 0;
    for (auto const& l : bridge.lines()) creates += l.starts_with("SESSION CREATE");
    EXPECT_EQ(creates, 2);
}

TEST(session_i2p, one_accept_stream_at_a_time_and_a_new_one_after_each_peer)
{
    test::fake_sam_bridge bridge;
    i2p_session ses;
    test::apply_now(ses.s, bridge_at(bridge.port()));
    ASSERT_TRUE(poll_until([&] { return ses.on_network([](auto& i) { return i.i2p_accept_pending(); }); }));
    std::string const id = ses.on_network([](auto& i) { return std::string(i.i2p_session()); });
    std::string const destination = bridge.destination_of(id);
    ASSERT_TRUE(poll_until([&] { return bridge.accepts_waiting(id) == 1; }));
    // Asking again while one waits starts nothing.
    ses.on_network([](auto& i) {
        i.open_new_incoming_i2p_connection();
        return 0;
    });

    // A peer of another SAM session connects to the session's destination.
    boost::asio::io_context ioc;
    aux::i2p_connection peer(ioc);
    std::optional<error_code> opened;
    peer.open("127.0.0.1", bridge.port(), {}, [&](error_code const& ec) { opened = ec; });
    ASSERT_TRUE(test::run_until(ioc, [&] { return opened.has_value(); }));
    i2p_stream out(ioc);
    out.set_proxy("127.0.0.1", bridge.port());
    out.set_command(i2p_stream::command::connect);
    out.set_session_id(peer.session_id());
    out.set_destination(destination);
    std::optional<error_code> connected;
    out.async_connect({}, [&](error_code const& ec) { connected = ec; });
    ASSERT_TRUE(test::run_until(ioc, [&] { return connected.has_value(); }));
    EXPECT_EQ(*connected, error_code());

    // The accepted stream went to admission and the next accept waits already.
    ASSERT_TRUE(ses.collect_until([&] {
        return !ses.lines_starting(" <== INCOMING CONNECTION").empty()
               || !ses.lines_starting("<== INCOMING CONNECTION").empty();
    }));
    ASSERT_TRUE(poll_until([&] { return bridge.accepts_waiting(id) == 1; }));
    int accepts = 0;
    for (auto const& l : bridge.lines()) accepts += l == "STREAM ACCEPT ID=" + id;
    EXPECT_EQ(accepts, 2);
}

TEST(session_i2p, a_failed_accept_reports_and_is_dropped)
{
    test::fake_sam_bridge bridge;
    bridge.script("STREAM ACCEPT", "STREAM STATUS RESULT=I2P_ERROR\n");
    i2p_session ses;
    test::apply_now(ses.s, bridge_at(bridge.port()));
    ASSERT_TRUE(ses.collect_until([&] { return !ses.listen_failures.empty(); }));
    auto const& f = ses.listen_failures[0];
    EXPECT_EQ(f.interface, "i2p");
    EXPECT_EQ(f.op, operation_t::sock_accept);
    EXPECT_EQ(f.error, error_code(i2p_errors::i2p_error, i2p_category()));
    EXPECT_EQ(f.type, socket_type_t::i2p);
    ASSERT_TRUE(ses.collect_until([&] { return !ses.lines_starting("i2p SAM connection failure: ").empty(); }));
    EXPECT_EQ(ses.lines_starting("i2p SAM connection failure: ")[0], "i2p SAM connection failure: i2p error");
    // Dropped: the next reconciliation starts a new accept stream, which the bridge now takes.
    EXPECT_FALSE(ses.on_network([](auto& i) { return i.i2p_accept_pending(); }));
    ses.on_network([](auto& i) {
        i.open_new_incoming_i2p_connection();
        return 0;
    });
    std::string const id = ses.on_network([](auto& i) { return std::string(i.i2p_session()); });
    EXPECT_TRUE(poll_until([&] { return bridge.accepts_waiting(id) == 1; }));
}

} // namespace
} // namespace quillon
