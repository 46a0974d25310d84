// The tick's time-outs on a clock the test owns: each limit just below and just past its edge.
#include "quillon/aux/connection_timeouts.hpp"

#include <chrono>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quillon::aux {
namespace {

using namespace std::chrono_literals;

TEST(connection_timeouts, limits)
{
    EXPECT_EQ(connect_timeout_limit(15, 0, false, false), 15);
    // Each unit of the second argument adds 3 s: 15 + 2 * 3 = 21. In the next two lines the flags
    // add 10 s and 20 s to the same base.
    EXPECT_EQ(connect_timeout_limit(15, 2, false, false), 21);
    EXPECT_EQ(connect_timeout_limit(15, 0, true, false), 25);
    EXPECT_EQ(connect_timeout_limit(15, 0, false, true), 35);
    EXPECT_EQ(handshake_timeout_limit(10, false), 10);
    // The flag multiplies the limit by 4, as it does for inactivity below, where 120 becomes 480.
    EXPECT_EQ(handshake_timeout_limit(10, true), 40);
    EXPECT_EQ(inactivity_timeout_limit(120, false), 120);
    EXPECT_EQ(inactivity_timeout_limit(120, true), 480);
    // Past the int range a limit stops there: wrapped, the longest one expired at once.
    int const most = std::numeric_limits<int>::max();
    int const least = std::numeric_limits<int>::min();
    EXPECT_EQ(connect_timeout_limit(most, 2, true, true), most);
    EXPECT_EQ(handshake_timeout_limit(most, true), most);
    // The lower end is held too: four times the least int stays at the least int instead of
    // wrapping.
    EXPECT_EQ(handshake_timeout_limit(least, true), least);
    EXPECT_EQ(inactivity_timeout_limit(most, true), most);
}

// Turns the set of expired time-outs into one string, messages joined by commas, and empty when
// none is due. Comparing the whole string also catches a time-out that fired without being
// expected.
std::string fired(connection_timeout_state const& s)
{
    connection_timeouts const due = expired_timeouts(s);
    std::string out;
    // This list fixes the order of the messages, so inactivity precedes handshake in the expected
    // text. A time-out left out of it would go unnoticed by the rows.
    for (auto t : {connection_timeout::connect, connection_timeout::inactivity, connection_timeout::handshake,
                   connection_timeout::no_request, connection_timeout::no_interest})
        if (due & static_cast<connection_timeouts>(t)) out += (out.empty() ? "" : ", ") + timeout_error(t).message();
    return out;
}

TEST(connection_timeouts, each_timeout_at_its_edge)
{
    connection_timeout_state live;
    // A receive is pending in every row unless the row clears it, which matters because the
    // handshake time-out does not fire without one.
    live.receive_pending = true;

    struct row
    {
        char const* what;
        connection_timeout_state state;
        char const* expected;
    };
    // Works on a copy of live, so no row's change leaks into another.
    auto with = [&](auto change) {
        connection_timeout_state s = live;
        change(s);
        return s;
    };
    for (row const& r : {
             row{"quiet", live, ""},
             row{"connect 15 s", with([](auto& s) {
                     s.connecting = true;
                     // Exactly at the limit nothing fires; the next row, one second later, does.
                     // The limits are exclusive.
                     s.since_receive = 15s;
                 }),
                 ""},
             row{"connect 16 s", with([](auto& s) {
                     s.connecting = true;
                     s.since_receive = 16s;
                 }),
                 "timed out"},
             row{"handshake 10 s", with([](auto& s) {
                     // Here the 10 s handshake limit applies to the same since_receive clock that
                     // the connect rows use.
                     s.in_handshake = true;
                     s.since_receive = 10s;
                 }),
                 ""},
             row{"handshake 11 s", with([](auto& s) {
                     s.in_handshake = true;
                     s.since_receive = 11s;
                 }),
                 "timed out: no handshake"},
             row{"handshake without a receive", with([](auto& s) {
                     s.in_handshake = true;
                     // The only difference from the row before: after the same 11 s nothing fires
                     // when no receive is pending.
                     s.receive_pending = false;
                     s.since_receive = 11s;
                 }),
                 ""},
             row{"inactive 121 s", with([](auto& s) { s.since_receive = 121s; }), "timed out: inactivity"},
             row{"inactive but reading", with([](auto& s) {
                     s.since_receive = 121s;
                     // The same 121 s of silence does not count against the peer while its data is
                     // still being read from disk.
                     s.reading_from_disk = true;
                 }),
                 ""},
             row{"no request", with([](auto& s) {
                     // All of this has to hold together: the peer is unchoked and interested, the
                     // torrent only uploads, and no request activity was seen for 61 s.
                     s.we_choke = false;
                     s.peer_interested = true;
                     s.torrent_upload_only = true;
                     s.since_request_activity = 61s;
                 }),
                 "timed out: no request"},
             row{"no request but queued", with([](auto& s) {
                     s.we_choke = false;
                     s.peer_interested = true;
                     s.torrent_upload_only = true;
                     // One queued request is enough to hold the time-out back, with everything
                     // else as in the row before.
                     s.requests_queued = true;
                     s.since_request_activity = 61s;
                 }),
                 ""},
             row{"no interest", with([](auto& s) {
                     // Neither side has been interested for 601 s, yet the next row shows that
                     // this alone closes nothing: the connection must also be competing for room
                     // near the limit.
                     s.since_peer_uninterested = 601s;
                     s.since_we_uninterested = 601s;
                     s.near_connection_limit = true;
                 }),
                 "timed out: no interest"},
             row{"no interest, room left", with([](auto& s) {
                     s.since_peer_uninterested = 601s;
                     s.since_we_uninterested = 601s;
                 }),
                 ""},
             row{"handshake and inactivity", with([](auto& s) {
                     s.in_handshake = true;
                     // 200 s is past both the 10 s and the 120 s limit, and both are reported: one
                     // expired time-out does not hide another.
                     s.since_receive = 200s;
                 }),
                 "timed out: inactivity, timed out: no handshake"},
         })
    {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(fired(r.state), r.expected);
    }
}

TEST(connection_timeouts, keepalive_after_half_the_timeout)
{
    EXPECT_FALSE(keepalive_due(59s, 120, false, false, false));
    // Half of 120 is 60, and here the edge itself counts, unlike the time-outs above, which need
    // to be passed.
    EXPECT_TRUE(keepalive_due(60s, 120, false, false, false));
    // Each of the three flags on its own suppresses a keepalive that would otherwise be due.
    EXPECT_FALSE(keepalive_due(60s, 120, false, false, true));
    EXPECT_FALSE(keepalive_due(60s, 120, true, false, false));
    EXPECT_FALSE(keepalive_due(60s, 120, false, true, false));
}

} // namespace
} // namespace quillon::aux
