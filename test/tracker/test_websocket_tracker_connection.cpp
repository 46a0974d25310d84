/*
 * Sends announces through the tracker manager to scripted WebSocket trackers and checks both ends:
 * the messages a server received, and the replies, offers, failures and log lines a recording
 * requester got. The manager keeps a connection per URL, shares it between torrents and hands each
 * incoming message to the torrent whose info hash it carries, so the helpers build requests and
 * messages around matching hashes. The client side moves only while a test runs the loop; the
 * scripts block apart from it, and flags shared with them are atomic. Settings are put in place
 * before the request they concern is queued.
 */
#include "quillon/aux/websocket_tracker_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/json/parse.hpp>

#include "quillon/aux/websocket_tracker_messages.hpp"
#include "tracker/tracker_fixture.hpp"
#include "tracker/websocket_server.hpp"

using namespace tracker_test;
using namespace std::chrono_literals;
using websocket_test::server_connection;
using websocket_test::tls_contexts;
using websocket_test::websocket_server;

namespace {

// Hashes, peer ids and offer ids are 20 bytes long, and sha1_hash reads that many from the pointer
// it is given. A repeated letter has the right length and needs no escaping in JSON.
std::string twenty_of(char c) { return std::string(20, c); }

// Tracker messages as a WebSocket tracker writes them, for the info hash of twenty c.
std::string reply_for(char ih, int interval, std::string const& more = "")
{
    // The extra fields go in right before the closing brace, so they have to begin with a comma;
    // without them the object is complete as it is.
    return R"({"action":"announce","info_hash":")" + twenty_of(ih) + R"(","interval":)" + std::to_string(interval)
           + more + "}";
}
std::string relayed(char ih, char offer_id, std::string const& more = "")
{
    // The sender is always twenty r and its offer always reads "remote", the values the relay test
    // looks for. Extra fields begin with a comma here too.
    return R"({"action":"announce","info_hash":")" + twenty_of(ih) + R"(","offer_id":")" + twenty_of(offer_id)
           + R"(","peer_id":")" + twenty_of('r') + R"(","offer":{"type":"offer","sdp":"remote"})" + more + "}";
}

bool contains(std::vector<std::string> const& lines, std::string const& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Adds a TLS setup and WebSocket helpers to the tracker fixture, which brings the manager,
// settings, counters, resolver and a default requester.
struct websocket_tracker : tracker_fixture, ::testing::Test
{
    // Long enough that the wait for a reply does not end a test about something else. The table of
    // failures sets its own value in each row.
    websocket_tracker() { settings.set_int(settings_pack::tracker_completion_timeout, 10); }

    std::string url(websocket_server const& s, char const* scheme = "ws")
    {
        // The host is a name and not an address because the "wss" rows need one that the server's
        // certificate carries.
        return std::string(scheme) + "://tracker.test:" + std::to_string(s.port()) + "/announce";
    }
    tracker_request announce(std::string const& u, char ih = 'i', event_t event = event_t::started)
    {
        tracker_request r = request(u, event);
        // The scripts address their replies to twenty of the same letter; with another hash the
        // reply would find no torrent.
        r.info_hash = sha1_hash(twenty_of(ih).data());
        return r;
    }
    // The announce as it goes out: num_want capped by max_webtorrent_offers.
    std::string sent_text(tracker_request r, int num_want = 10)
    {
        // The request is a copy, so the caller's own num_want stays as it was. The expected text
        // comes from the message builder itself: comparing with it shows which request went out
        // and with what num_want, not whether the JSON is worded well.
        r.num_want = num_want;
        return websocket_announce_message(r);
    }
    // For a requester other than the fixture's own, so that two torrents' results can be told
    // apart.
    void queue_for(std::shared_ptr<recording_requester> const& who, tracker_request r)
    {
        man.queue_request(ioc, std::move(r), settings, who);
    }
    bool run_until_true(std::function<bool()> const& pred) { return run_until(ioc, pred); }

    tls_contexts tls;
};

// Each script reads first: the announce.
void read_then_drain(server_connection& c, std::size_t) { c.drain(); }

// Reads the announce, sends, then holds the connection and answers nothing, not even a close frame.
websocket_test::script send_then_hold(std::function<void(server_connection&)> send)
{
    // The script outlives this call, so it owns the function it was given. Its last step reads raw
    // bytes, which takes in the client's close frame without answering it and keeps the connection
    // up until the client ends it.
    return [send = std::move(send)](server_connection& c, std::size_t) {
        if (c.read()) send(c);
        c.read_raw_until_end();
    };
}

} // namespace

TEST_F(websocket_tracker, torrents_share_one_connection_per_url)
{
    // Both announces are read before either is answered: one connection, writes in order.
    websocket_server server([](server_connection& c, std::size_t) {
        if (!c.read() || !c.read()) return;
        // Answered in the reverse of the order they were sent. If replies were matched by order
        // instead of info hash, the first requester would get the interval of 90.
        c.write(reply_for('j', 90));
        c.write(reply_for('i', 30, R"(,"complete":4,"incomplete":2)"));
        c.drain();
    });
    auto second = std::make_shared<recording_requester>();
    tracker_request const first_req = announce(url(server));
    tracker_request const second_req = announce(url(server), 'j');
    // No loop turn passes between the two, so the second announce finds a connection that is still
    // being set up and has to wait for it instead of opening another.
    queue(first_req);
    queue_for(second, second_req);
    EXPECT_FALSE(man.empty());
    ASSERT_TRUE(run_until_true([&] { return requester->responses.size() == 1 && second->responses.size() == 1; }));

    EXPECT_EQ(server.connections(), 1);
    auto const rec = server.record(0);
    ASSERT_EQ(rec.messages.size(), 2u);
    EXPECT_EQ(rec.messages[0], sent_text(first_req));
    EXPECT_EQ(rec.messages[1], sent_text(second_req));
    EXPECT_EQ(rec.target, "/announce");

    // Raised to the least WebSocket interval, or kept.
    EXPECT_EQ(requester->responses[0].interval, 60);
    EXPECT_EQ(requester->responses[0].complete, 4);
    EXPECT_EQ(requester->responses[0].incomplete, 2);
    EXPECT_EQ(second->responses[0].interval, 90);
    // A WebSocket reply gives the requester no address of the tracker.
    EXPECT_TRUE(requester->tracker_ip.is_unspecified());
    EXPECT_TRUE(requester->tracker_ips.empty());
    EXPECT_TRUE(requester->failures.empty());
    // The torrents were asked for offers; they had none, and the announces went all the same.
    EXPECT_EQ(requester->offers_asked, std::vector<int>{10});

    EXPECT_TRUE(contains(requester->log, "*** WEBSOCKET_TRACKER_CONNECT [ url: " + url(server) + " ]"));
    EXPECT_TRUE(contains(requester->log, "*** WEBSOCKET_TRACKER_WRITE [ size: " + std::to_string(rec.messages[0].size())
                                             + ", data: " + rec.messages[0] + " ]"));
    std::string const read = reply_for('i', 30, R"(,"complete":4,"incomplete":2)");
    auto const& reader_log = second->log.empty() ? requester->log : second->log;
    EXPECT_TRUE(contains(reader_log, "*** WEBSOCKET_TRACKER_READ [ size: " + std::to_string(read.size())
                                         + ", data: " + read + " ]"));
    // WebSocket traffic is not tracker traffic in the statistics.
    EXPECT_EQ(stats[counters::sent_tracker_bytes], 0);
    EXPECT_EQ(stats[counters::recv_tracker_bytes], 0);

    man.abort_all_requests(true);
    // The manager forgets the connection at once, before the loop has run again. The closing
    // handshake goes on without it, which the server's record shows next.
    EXPECT_TRUE(man.empty());
    EXPECT_TRUE(run_until_true([&] { return server.record(0).client_closed; }));
}

// An announce lets in as many relayed offers as it asked for. With num_want 4 the offers a, b, c
// and d reach the torrent and e does not; the second announce starts the count afresh, and f
// arrives as the fifth offer in all.
TEST_F(websocket_tracker, relayed_offers_and_answers)
{
    std::atomic<bool> answered{false};
    websocket_server server([&](server_connection& c, std::size_t) {
        if (!c.read()) return;
        for (char id : {'a', 'b', 'c'}) c.write(relayed('i', id));
        // An offer, an answer and a reply in one message.
        c.write(relayed('i', 'd',
                        R"(,"answer":{"type":"answer","sdp":"their answer"},"interval":120,"to_peer_id":")"
                            + twenty_of('p') + "\""));
        // Past the count: dropped. The reply after it shows it was read.
        c.write(relayed('i', 'e'));
        c.write(reply_for('i', 100));
        // The next announce takes offers again.
        if (!c.read()) return;
        c.write(relayed('i', 'f'));
        // Our answer.
        if (c.read()) answered = true;
        c.drain();
    });
    requester->offers_to_make = 4;
    tracker_request r = announce(url(server));
    r.num_want = 4;
    queue(r);
    // The first response is the interval of 120 inside d's message, the second the reply of 100
    // that follows e. Once both are in, e has been dealt with, and the count of four below means
    // that it was dropped.
    ASSERT_TRUE(run_until_true([&] { return requester->responses.size() == 2; }));
    EXPECT_EQ(requester->rtc_offers.size(), 4u);
    // Within the message that carries all three, the offer is handed over first, then the answer,
    // then the reply.
    EXPECT_EQ(requester->calls,
              (std::vector<std::string>{"offer", "offer", "offer", "offer", "answer", "response", "response"}));
    EXPECT_EQ(requester->offers_asked, std::vector<int>{4});
    ASSERT_EQ(requester->rtc_answers.size(), 1u);
    EXPECT_EQ(requester->rtc_answers[0].sdp, "their answer");
    EXPECT_EQ(requester->rtc_answers[0].peer_id, sha1_hash(twenty_of('r').data()));
    for (auto const& o : requester->rtc_offers)
    {
        // The callback is the way back for an answer, and the test uses it long after the offer
        // came in.
        EXPECT_TRUE(o.answer_callback);
        EXPECT_EQ(o.sdp, "remote");
    }
    // Our offers went with the announce.
    std::string const first = server.record(0).messages.at(0);
    // Compares the start of the array, the first of the four offers, which the requester made with
    // the id of twenty a.
    EXPECT_NE(
        first.find(R"("offers":[{"offer_id":")" + twenty_of('a') + R"(","offer":{"type":"offer","sdp":"sdp 0"}})"),
        std::string::npos)
        << first;
    EXPECT_NE(first.find(R"("numwant":4)"), std::string::npos);

    // The request goes out again over the same connection, so the server's script is still the one
    // that began with the first announce.
    queue(r);
    ASSERT_TRUE(run_until_true([&] { return requester->rtc_offers.size() == 5; }));
    EXPECT_EQ(requester->rtc_offers[4].offer_id[0], 'f');

    // Our answer to the first offer goes back through the tracker.
    sha1_hash const local(twenty_of('l').data());
    // The offer's id and its sender's peer id are copied from the offer, so that the tracker can
    // pass the answer to the peer that is waiting for it.
    rtc_answer const mine{requester->rtc_offers[0].offer_id, requester->rtc_offers[0].peer_id, "our answer"};
    requester->rtc_offers[0].answer_callback(local, mine);
    ASSERT_TRUE(run_until_true([&] { return answered.load(); }));
    EXPECT_EQ(server.record(0).messages.back(),
              websocket_answer_message({sha1_hash(twenty_of('i').data()), local, mine}));

    // Once the connection has closed, an answer is dropped: no connection outside the manager.
    man.abort_all_requests(true);
    requester->rtc_offers[1].answer_callback(local, mine);
    // Time in which a connection opened for the late answer would reach the server and raise its
    // count.
    run_for(ioc, 200ms);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_TRUE(man.empty());
}

// A message whose info hash belongs to no torrent on this connection must not end the connection:
// the replies sent after it still arrive.
TEST_F(websocket_tracker, messages_for_other_swarms_are_logged_and_forgotten)
{
    websocket_server server([](server_connection& c, std::size_t) {
        if (!c.read()) return;
        c.write(reply_for('z', 60));
        c.write(relayed('z', 'a'));
        c.write(reply_for('i', 60));
        // Two replies for one announce: both reach the torrent.
        c.write(reply_for('i', 61));
        c.drain();
    });
    queue(announce(url(server)));
    ASSERT_TRUE(run_until_true([&] { return requester->responses.size() == 2; }));
    EXPECT_TRUE(requester->rtc_offers.empty());
    // One warning for the reply and one for the offer, both for the hash of twenty z. The second
    // reply for i draws none, although its announce has been answered already.
    EXPECT_EQ(std::count(requester->log.begin(), requester->log.end(),
                         "*** WEBSOCKET_TRACKER_READ [ warning: no callback for info_hash ]"),
              2);
    EXPECT_EQ(requester->responses[1].interval, 61);

    // Nothing awaits a reply any more: a close reports nothing.
    man.abort_all_requests(true);
    run_for(ioc, 50ms);
    EXPECT_TRUE(requester->failures.empty());
}

// In each row a new requester sends one announce, must hear of exactly one failure, and must not
// hear of another when the manager later aborts everything. How the failure is reported tells how
// the connection ended: a close frame from the tracker gives operation_aborted with an unknown
// operation, whatever follows it, while an end without one gives the transport's own error on a
// read.
TEST_F(websocket_tracker, failures_reach_every_announce_once)
{
    // Also how long a closing handshake may wait for the tracker.
    settings.set_int(settings_pack::stop_tracker_timeout, 1);
    boost::asio::ip::tcp::acceptor closed(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Read while the acceptor is open; once it is closed, a connect to this port is refused.
    std::uint16_t const dead_port = closed.local_endpoint().port();
    closed.close();
    // Takes TCP connections and says nothing.
    quillon::test::threaded_acceptor mute({boost::asio::ip::make_address("127.0.0.1"), 0}, 4,
                                          [](boost::asio::ip::tcp::socket& s, std::size_t) {
                                              char c;
                                              boost::system::error_code ec;
                                              s.read_some(boost::asio::buffer(&c, 1), ec);
                                          });
    std::string const not_json = "{\"info_hash\":";
    boost::system::error_code parse_error;
    // The log line is expected to carry the parser's own message, so it is taken from the parser
    // here and not written out.
    boost::json::parse(not_json, parse_error);

    struct row
    {
        char const* name;
        websocket_test::script script;
        // Used where there is no script. A row with a script gets the URL of the server that the
        // loop starts for it.
        std::string url;
        error_code ec;
        operation_t op;
        // Empty where the failure should carry the error code's own text.
        std::string msg;
        // The start of a line that the log must contain, or empty for no check. A prefix is enough
        // because the port of a row's server is not known when the table is built.
        std::string log;
        // Still listed afterwards.
        bool open = false;
        // Longer where the failure must come from the connection rather than the wait for a reply.
        int completion_timeout = 1;
        // Over "wss".
        bool secure = false;
    };
    // The tracker's part of a closing handshake: its close frame, its wait for ours and the end.
    auto const read_then_close = [](server_connection& c, std::size_t) {
        if (c.read()) c.close();
    };
    // Opcode 8 with the final bit set, then a length of zero: a close frame without a status code.
    // The length of 2 is given because the second byte is zero and would end a plain C string.
    auto const send_close_frame = [](server_connection& c) { c.write_raw(std::string_view("\x88\x00", 2)); };
    // Its close frame and the end of the connection at once, over TLS without TLS's own close.
    auto const close_frame_then_end = [&](server_connection& c, std::size_t) {
        if (c.read()) send_close_frame(c);
    };
    // The same without the close frame.
    auto const read_then_end = [](server_connection& c, std::size_t) { c.read(); };
    using boost::beast::websocket::error;
    std::vector<row> const rows = {
        {"nothing listens", nullptr, "ws://127.0.0.1:" + std::to_string(dead_port),
         boost::asio::error::operation_aborted, operation_t::unknown, "", ""},
        {"no upgrade ever", nullptr, "ws://127.0.0.1:" + std::to_string(mute.endpoint().port()),
         boost::asio::error::operation_aborted, operation_t::unknown, "",
         "*** WEBSOCKET_TRACKER_TIMEOUT [ url: ws://127.0.0.1:" + std::to_string(mute.endpoint().port()) + " ]"},
        {"no reply ever", read_then_drain, "", boost::asio::error::timed_out, operation_t::sock_read, "",
         "*** WEBSOCKET_TRACKER_TIMEOUT [ url: "},
        {"a message that does not parse",
         [&](server_connection& c, std::size_t) {
             if (c.read()) c.write(not_json);
             c.drain();
         },
         "", errors::invalid_tracker_response, operation_t::handshake, "",
         "*** WEBSOCKET_TRACKER_READ [ ERROR: " + parse_error.message() + " ]"},
        {"the tracker closes", read_then_close, "", boost::asio::error::operation_aborted, operation_t::unknown, "",
         ""},
        {"the tracker closes, over wss", read_then_close, "", boost::asio::error::operation_aborted,
         operation_t::unknown, "", "", false, 1, true},
        {"the tracker's close frame, then the end of the connection", close_frame_then_end, "",
         boost::asio::error::operation_aborted, operation_t::unknown, "", ""},
        {"the tracker's close frame, then the end of the connection, over wss", close_frame_then_end, "",
         boost::asio::error::operation_aborted, operation_t::unknown, "", "", false, 1, true},
        {"the tracker ends the connection without a close", read_then_end, "", boost::asio::error::eof,
         operation_t::sock_read, "", ""},
        // The end of the TLS stream without the tracker's close frame is no close of the tracker's.
        {"the tracker ends the connection without a close, over wss", read_then_end, "",
         boost::asio::ssl::error::stream_truncated, operation_t::sock_read, "", "", false, 1, true},
        {"a message too large",
         [](server_connection& c, std::size_t) {
             // 131,073 bytes is one more than 128 KiB. The message is made of spaces, so it is its
             // size and not its encoding that fails.
             if (c.read()) c.write(std::string(131073, ' '));
             c.drain();
         },
         "", error::buffer_overflow, operation_t::sock_read, "", ""},
        // A tracker that breaks the protocol and then holds the connection is left all the same.
        {"a text message that is not UTF-8",
         send_then_hold([](server_connection& c) { c.write("{\"info_hash\": \"" + std::string(10, '\xff')); }), "",
         error::bad_frame_payload, operation_t::sock_read, "", "", false, 10},
        {"a reserved opcode",
         send_then_hold([](server_connection& c) { c.write_raw(std::string_view("\x83\x00", 2)); }), "",
         error::bad_opcode, operation_t::sock_read, "", "", false, 10},
        {"a message too large, the close held",
         send_then_hold([](server_connection& c) { c.write(std::string(131073, ' ')); }), "", error::buffer_overflow,
         operation_t::sock_read, "", "", false, 10},
        {"the tracker's close frame, the connection held", send_then_hold(send_close_frame), "",
         boost::asio::error::operation_aborted, operation_t::unknown, "", "", false, 10},
        {"the tracker's close frame, the connection held, over wss", send_then_hold(send_close_frame), "",
         boost::asio::error::operation_aborted, operation_t::unknown, "", "", false, 10, true},
        {"a refusal",
         [](server_connection& c, std::size_t) {
             if (c.read())
                 c.write(R"({"action":"announce","failure reason":"go away","info_hash":")" + twenty_of('i') + "\"}");
             c.drain();
         },
         "", errors::tracker_failure, operation_t::bittorrent, "go away", "", true},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        std::unique_ptr<websocket_server> server;
        std::string u = r.url;
        if (r.script)
        {
            server = std::make_unique<websocket_server>(r.script, r.secure ? &tls.server : nullptr);
            u = url(*server, r.secure ? "wss" : "ws");
        }
        // A new requester for each row, so that failures and log lines of earlier rows cannot
        // satisfy this row's checks.
        requester = std::make_shared<recording_requester>();
        settings.set_int(settings_pack::tracker_completion_timeout, r.completion_timeout);
        tracker_request req = announce(u);
        // Without a context a "wss" announce would be refused before it reached the server.
        req.ssl_ctx = tls.client;
        queue(req);
        ASSERT_TRUE(run_until_true([&] { return !requester->failures.empty(); }));
        // Time for a second report of the same failure, as from a read error and a timeout that
        // both fire.
        run_for(ioc, 50ms);
        ASSERT_EQ(requester->failures.size(), 1u);
        auto const& f = requester->failures[0];
        EXPECT_EQ(f.ec, r.ec) << f.ec.message();
        EXPECT_EQ(f.op, r.op);
        EXPECT_EQ(f.msg, r.msg.empty() ? r.ec.message() : r.msg);
        // Every failure in the table suggests the same wait before the next attempt, whichever
        // side caused it.
        EXPECT_EQ(f.retry, 120);
        if (!r.log.empty())
        {
            EXPECT_TRUE(std::any_of(requester->log.begin(), requester->log.end(), [&](std::string const& l) {
                return l.starts_with(r.log);
            })) << r.log;
        }
        // A failed connection leaves the manager's list. A refusal answers the announce and leaves
        // the connection usable, so in that row it is still listed.
        EXPECT_EQ(man.empty(), !r.open);
        // In the refusal row this closes a connection whose announce has been answered, which must
        // not be reported as one more failure.
        man.abort_all_requests(true);
        run_for(ioc, 50ms);
        EXPECT_EQ(requester->failures.size(), 1u);
    }
}

TEST_F(websocket_tracker, a_closed_connection_is_not_reused)
{
    websocket_server server([](server_connection& c, std::size_t) {
        if (c.read()) c.write(reply_for('i', 60));
        c.close();
    });
    queue(announce(url(server)));
    // Waits for the manager to be empty as well as for the reply. The close follows the reply, and
    // a second announce queued in between could still be given to the old connection.
    ASSERT_TRUE(run_until_true([&] { return requester->responses.size() == 1 && man.empty(); }));
    EXPECT_TRUE(requester->failures.empty());
    queue(announce(url(server)));
    ASSERT_TRUE(run_until_true([&] { return requester->responses.size() == 2; }));
    EXPECT_EQ(server.connections(), 2);
}

// One announce waits at each of two servers, an ordinary one and a stopped one. An abort that
// spares stopped announces must fail the first at once and let the second have its reply.
TEST_F(websocket_tracker, aborts_spare_stopped_announces)
{
    std::atomic<bool> go{false};
    // Answers nothing until the test says so.
    auto const hold_then_reply = [&](server_connection& c, std::size_t) {
        if (!c.read()) return;
        // Ends after about ten seconds at the latest, so a test that fails before it sets go does
        // not hold the servers for good.
        for (int i = 0; i < 1000 && !go; ++i) std::this_thread::sleep_for(10ms);
        // Both servers run this script, but the hash is that of the stopped announce. The other
        // one has been aborted by the time go is set.
        c.write(reply_for('s', 60));
        c.drain();
    };
    websocket_server busy(hold_then_reply);
    websocket_server stopping(hold_then_reply);
    auto stopper = std::make_shared<recording_requester>();
    queue(announce(url(busy)));
    // A stop announce goes only while it wants peers.
    tracker_request stop = announce(url(stopping), 's', event_t::stopped);
    stop.num_want = 1;
    queue_for(stopper, stop);
    // Both announces must have reached their servers before the abort, so that it meets announces
    // waiting for a reply and not ones still to be sent.
    ASSERT_TRUE(run_until_true([&] { return busy.messages(0) == 1 && stopping.messages(0) == 1; }));
    EXPECT_EQ(stopper->offers_asked, std::vector<int>{1});
    EXPECT_EQ(stopping.record(0).messages[0], sent_text(stop, 1));

    // False spares stopped announces; elsewhere true is passed, which ends them as well.
    man.abort_all_requests(false);
    ASSERT_TRUE(run_until_true([&] { return !requester->failures.empty(); }));
    auto const& f = requester->failures[0];
    EXPECT_EQ(f.ec, errors::announce_skipped);
    EXPECT_EQ(f.op, operation_t::bittorrent);
    EXPECT_EQ(f.retry, 120);
    EXPECT_TRUE(contains(requester->log, "aborting: " + url(busy)));

    // The stopped announce still gets its reply.
    go = true;
    ASSERT_TRUE(run_until_true([&] { return stopper->responses.size() == 1; }));
    EXPECT_EQ(stopper->answered_events, std::vector<event_t>{event_t::stopped});
    EXPECT_TRUE(stopper->failures.empty());
    EXPECT_EQ(requester->failures.size(), 1u);
    // A pause leaves the spared connection up for the announces after it.
    run_for(ioc, 200ms);
    EXPECT_FALSE(man.empty());
    EXPECT_FALSE(stopping.record(0).client_closed);
    // Once the manager stops, the idle connection closes, so a stopping session's loop can end.
    man.stop();
    EXPECT_TRUE(run_until_true([&] { return man.empty() && stopping.record(0).client_closed; }));
}

// A WebSocket announce is sent to exchange offers, so a request that can take none has no use for
// a connection. The server runs only to count connections, and the count must stay at zero.
TEST_F(websocket_tracker, requests_that_want_no_peers_are_refused_unsent)
{
    websocket_server server(read_then_drain);
    struct row
    {
        char const* name;
        // A limit below zero acts like zero: the first two rows want 50 peers and are refused all
        // the same.
        int max_offers;
        event_t event;
        int num_want;
        bool scrape;
    };
    std::vector<row> const rows = {
        {"no offers allowed", 0, event_t::started, 50, false},
        {"a negative offer limit", -3, event_t::none, 50, false},
        {"an announce that wants no peers", 10, event_t::none, 0, false},
        {"a stop announce", 10, event_t::stopped, 0, false},
        {"a scrape", 10, event_t::none, 0, true},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        requester = std::make_shared<recording_requester>();
        settings.set_int(settings_pack::max_webtorrent_offers, r.max_offers);
        tracker_request req = announce(url(server), 'i', r.event);
        req.num_want = r.num_want;
        if (r.scrape) req.flags |= tracker_request::scrape;
        queue(req);
        // Posted, as every refusal is.
        EXPECT_TRUE(requester->failures.empty());
        // Holds before the loop has run, so the refused request never had a connection in the
        // manager's list.
        EXPECT_TRUE(man.empty());
        ASSERT_TRUE(run_until_true([&] { return !requester->failures.empty(); }));
        run_for(ioc, 50ms);
        ASSERT_EQ(requester->failures.size(), 1u);
        auto const& f = requester->failures[0];
        EXPECT_EQ(f.ec, errors::torrent_aborted);
        EXPECT_EQ(f.op, operation_t::connect);
        EXPECT_EQ(f.msg, "");
        // Zero here, where a failed connection suggests 120.
        EXPECT_EQ(f.retry, 0);
        // The refusal comes before the torrent is asked to make offers.
        EXPECT_TRUE(requester->offers_asked.empty());
    }
    EXPECT_EQ(server.connections(), 0);
}

// A request waits while its torrent makes offers, and here the manager stops during that wait.
// When the offers come, the ordinary announce is refused and the stopped one is still sent.
TEST_F(websocket_tracker, offers_made_after_the_manager_stopped_go_only_with_a_stop_announce)
{
    websocket_server server(read_then_drain);
    auto stopper = std::make_shared<recording_requester>();
    for (auto const& who : {requester, stopper})
    {
        // Keeps the request for offers until the test answers it with make_offers, which opens the
        // gap in which the manager is stopped.
        who->hold_offers = true;
        who->offers_to_make = 1;
    }
    queue(announce(url(server)));
    tracker_request stop = announce(url(server), 's', event_t::stopped);
    stop.num_want = 1;
    queue_for(stopper, stop);
    man.stop();
    ASSERT_EQ(requester->held_offers.size(), 1u);
    ASSERT_EQ(stopper->held_offers.size(), 1u);
    requester->make_offers(requester->held_offers[0]);
    stopper->make_offers(stopper->held_offers[0]);
    // make_offers has just been called, so the refusal must have been posted and not delivered
    // inside that call.
    EXPECT_TRUE(requester->failures.empty());

    // Both requests have the same URL, so an ordinary announce that was sent after all would show
    // up in this same record as a second message.
    ASSERT_TRUE(run_until_true([&] { return !requester->failures.empty() && server.messages(0) == 1; }));
    auto const& f = requester->failures[0];
    EXPECT_EQ(f.ec, errors::torrent_aborted);
    EXPECT_EQ(f.op, operation_t::connect);
    EXPECT_EQ(f.retry, 0);
    // The stop announce, with its offer.
    std::string const sent = server.record(0).messages[0];
    EXPECT_NE(sent.find(R"("info_hash":")" + twenty_of('s')), std::string::npos) << sent;
    EXPECT_NE(sent.find(R"("event":"stopped")"), std::string::npos) << sent;
    EXPECT_NE(sent.find(R"("sdp":"sdp 0")"), std::string::npos) << sent;
}

// After stop() the loop has to run out of work by itself, whatever the tracker leaves unanswered.
// Each row puts the connection in a different state first: connecting, idle after a reply, waiting
// for a reply, or stuck in a write.
TEST_F(websocket_tracker, a_stopped_manager_leaves_no_work_past_the_stop_limit)
{
    constexpr int stop_limit = 1;
    settings.set_int(settings_pack::stop_tracker_timeout, stop_limit);
    std::atomic<bool> release{false};
    // Reads nothing more until the row is over.
    auto const hold = [&] {
        // Bounded at about ten seconds, so that a failed assertion cannot leave a server waiting
        // for good.
        for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
    };
    // Takes TCP connections and never answers the upgrade.
    quillon::test::threaded_acceptor mute({boost::asio::ip::make_address("127.0.0.1"), 0}, 4,
                                          [&](boost::asio::ip::tcp::socket&, std::size_t) { hold(); });

    struct row
    {
        char const* name;
        websocket_test::script script;
        // What reaches the tracker before the stop: an announce, a stop announce that wants peers,
        // or an announce of 5,000 offers.
        event_t event = event_t::started;
        int offers = 1;
        // The requester has its reply before the stop.
        bool answered = false;
    };
    std::vector<row> const rows = {
        {"never upgrades", nullptr},
        {"answers once, then says nothing",
         [&](server_connection& c, std::size_t) {
             if (c.read()) c.write(reply_for('i', 60));
             hold();
         },
         event_t::started, 1, true},
        {"a stop announce never answered",
         [&](server_connection& c, std::size_t) {
             c.read();
             hold();
         },
         event_t::stopped},
        {"flooded with offers", [&](server_connection&, std::size_t) { hold(); }, event_t::started, 5000},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        release = false;
        std::unique_ptr<websocket_server> server;
        std::string u = "ws://127.0.0.1:" + std::to_string(mute.endpoint().port());
        if (r.script)
        {
            server = std::make_unique<websocket_server>(r.script);
            u = url(*server);
        }
        requester = std::make_shared<recording_requester>();
        requester->offers_to_make = r.offers;
        // Padding makes the offers bulky: 5,000 of them with 1,000 each come to about 5 MB, more
        // than the socket buffers should take from a server that does not read, so that write
        // stays pending.
        requester->offer_padding = 1000;
        // The limit and num_want both have to be raised to the row's number, since the lower of
        // the two decides how many offers are made.
        settings.set_int(settings_pack::max_webtorrent_offers, r.offers);
        // A manager of the row's own: a stopped one stays stopped.
        tracker_manager stopping({}, {}, stats, resolver, settings, logger);
        tracker_request req = announce(u, 'i', r.event);
        req.num_want = r.offers;
        stopping.queue_request(ioc, std::move(req), settings, requester);
        // Waits for the furthest point the row can reach. An answered row waits for its reply, and
        // other scripted rows for the log line of the write. The mute server never gets as far as
        // a write, so there the line of the connect has to do.
        ASSERT_TRUE(run_until_true([&] {
            return r.answered ? !requester->responses.empty()
                              : std::any_of(requester->log.begin(), requester->log.end(), [&](std::string const& l) {
                                    return l.starts_with(r.script ? "*** WEBSOCKET_TRACKER_WRITE"
                                                                  : "*** WEBSOCKET_TRACKER_CONNECT");
                                });
        }));
        // Time to connect, or for the write to get stuck.
        run_for(ioc, 200ms);

        auto const start = std::chrono::steady_clock::now();
        stopping.stop();
        // A loop that has run out of work before would otherwise return from run_for at once.
        ioc.restart();
        // Five seconds is just the upper bound. The call returns as soon as nothing is left to do,
        // and stopped() then tells the two endings apart.
        ioc.run_for(std::chrono::seconds(stop_limit + 4));
        EXPECT_TRUE(ioc.stopped()) << "work left";
        // Two seconds at most: the stop limit of one and another for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(stop_limit + 1));
        EXPECT_TRUE(stopping.empty());
        // An announce still open hears of the stop; an answered one has nothing more to hear.
        EXPECT_EQ(requester->failures.empty(), r.answered);
        // Lets the script finish; otherwise it would go on sleeping for up to ten seconds after
        // the row.
        release = true;
    }
}

// Anonymous mode withholds the user agent, except for a private torrent: of the three anonymous
// rows, the private one alone sends it.
TEST_F(websocket_tracker, user_agent_and_wss)
{
    websocket_server plain(read_then_drain);
    websocket_server secure(read_then_drain, &tls.server);
    settings.set_str(settings_pack::user_agent, "quillon/test");
    struct row
    {
        bool anonymous;
        bool private_torrent;
        bool secure;
        std::string user_agent;
    };
    std::vector<row> const rows = {
        {false, false, false, "quillon/test"},
        {true, false, false, ""},
        {true, true, true, "quillon/test"},
        {true, false, true, ""},
    };
    // Counted for each server, because a record's index is the number of that server's connection.
    // The rows go to plain, plain, secure and secure, which gives 0, 1, 0 and 1.
    std::size_t plain_index = 0, secure_index = 0;
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.user_agent + (r.secure ? " wss" : " ws"));
        settings.set_bool(settings_pack::anonymous_mode, r.anonymous);
        auto& server = r.secure ? secure : plain;
        std::size_t const index = r.secure ? secure_index++ : plain_index++;
        tracker_request req = announce(url(server, r.secure ? "wss" : "ws"));
        req.private_torrent = r.private_torrent;
        req.ssl_ctx = tls.client;
        queue(req);
        // The announce follows the upgrade, so once it has arrived the upgrade request is on
        // record.
        ASSERT_TRUE(run_until_true([&] { return server.messages(index) == 1; }));
        auto const rec = server.record(index);
        EXPECT_EQ(rec.user_agent, r.user_agent);
        EXPECT_EQ(rec.upgrade.find("User-Agent") != std::string::npos, !r.user_agent.empty());
        // Closes the connection so that the next row opens one of its own. Rows on the same server
        // have the same URL and would otherwise share the connection, whose upgrade request has
        // already been sent with the earlier row's user agent.
        man.abort_all_requests(true);
    }
    // The servers never reply, so each of the four aborts fails one announce, and all of them
    // report to the same requester.
    ASSERT_TRUE(run_until_true([&] { return requester->failures.size() == rows.size(); }));
}
