// A torrent announcing to scripted HTTP and UDP trackers on loopback: the events it sends, what a
// reply or a failure changes, the tier rules, forced announces and scrapes.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include "quillon/aux/listen_socket.hpp"
#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/torrent_status.hpp"
#include "quillon/tracker_alerts.hpp"
#include "support/alert_helpers.hpp"
#include "support/scripted_http_server.hpp"
#include "support/session_loop.hpp"
#include "support/torrent_connection.hpp"
#include "torrent/checking_session.hpp"
#include "torrent/exception_outcome.hpp"
#include "torrent/torrent_files.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using test::scripted_http_server;

// Prefixes the text with its length in decimal and a colon: "abc" becomes "3:abc" and an empty
// text "0:", which is still a valid bencoded string. That lets announce_reply() pass an empty peer
// list through unchanged.
std::string bencoded(std::string const& s) { return std::to_string(s.size()) + ":" + s; }

std::string compact_peer(std::array<std::uint8_t, 4> ip, std::uint16_t port)
{
    std::string out(ip.begin(), ip.end());
    out += char(port >> 8);
    out += char(port & 0xff);
    return out;
}

// The length is taken from the body, so a body may hold any bytes, zeros included. "Connection:
// close" makes each request arrive on a connection of its own, which is why the tests can use the
// number of connections as the number of requests.
std::string http_reply(std::string const& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// An announce reply with interval 1800 and minimum interval 60.
std::string announce_reply(std::string const& peers = {}, std::string const& extra = {})
{
    // Bencoded dictionary keys must be in sorted order, so `extra` goes in after "peers" and may
    // only hold keys that sort behind it, as "warning message" does. The counts are fixed at 5
    // complete and 7 incomplete.
    return http_reply("d8:completei5e10:incompletei7e8:intervali1800e12:min intervali60e5:peers" + bencoded(peers)
                      + extra + "e");
}

// One scripted answer for a server's list; the answers are given out in the order the requests
// come. Without an argument it is the plain successful announce, and an empty string is what the
// tests pass to leave a request unanswered.
scripted_http_server::exchange ok(std::string reply = announce_reply()) { return {std::move(reply)}; }

// The magnet-like parameters of a torrent without metadata and the given trackers.
add_torrent_params magnet_with_trackers(std::vector<std::string> urls, std::vector<int> tiers = {})
{
    add_torrent_params p;
    // Twenty bytes of 0x42, the letter B, need no escaping in a URL, so the request heads show the
    // hash as twenty plain Bs.
    p.info_hashes.v1 = sha1_hash(std::string(20, '\x42').data());
    p.name = "announced";
    p.trackers = std::move(urls);
    p.tracker_tiers = std::move(tiers);
    // Assigned and not or-ed in, so whatever flags a fresh add_torrent_params carries are dropped
    // and this is the only one set.
    p.flags = torrent_flags::update_subscribe;
    return p;
}

// A copy of what the tests look at in a tracker entry. Holding values and not references, it stays
// as it was when taken while the torrent goes on announcing.
struct tracker_state
{
    std::string url;
    int tier = 0;
    int fail_limit = 0;
    bool verified = false;
    std::vector<announce_infohash> slots;
    bool enabled = true;
};

// Every tracker's v1 slot of its first endpoint, in list order.
std::vector<tracker_state> trackers_of(test::checking_session& s, aux::torrent& t)
{
    return s.get([&] {
        std::vector<tracker_state> out;
        t.trackers().for_each([&](aux::tracker_entry const& e) {
            tracker_state st{e.url, e.tier, e.fail_limit, e.verified, {}, true};
            for (auto const& ep : e.endpoints)
            {
                // One slot is added for each endpoint, so slots[0] belongs to the first one.
                // `enabled` ends up false as soon as one endpoint is disabled; a tracker without
                // endpoints has no slots and counts as enabled.
                st.slots.push_back(ep.info_hashes[0]);
                st.enabled = st.enabled && ep.enabled;
            }
            out.push_back(std::move(st));
        });
        return out;
    });
}

// Whole seconds, negative once the time has passed. The clock may tick between the event and this
// call, so callers compare with a tolerance of one second.
int seconds_from_now(time_point32 t) { return int((t - aux::steady_clock_now()).count()); }

bool contains(std::string const& text, std::string const& part) { return text.find(part) != std::string::npos; }

// Waits for the server to have read `n` request heads.
bool wait_requests(scripted_http_server& server, std::size_t n)
{
    // A thousand tries of 10 ms give the requests about ten seconds to arrive; after that the
    // result is false, so a missing announce fails the test and does not hang it.
    for (int i = 0; i < 1000; ++i)
    {
        // Connections are numbered as accepted but read on threads of their own: any may lag.
        auto const r = server.requests();
        // The size is tested first because the range begin() + n is only valid with at least `n`
        // entries. Only the first `n` heads have to be there; a later connection may still be
        // unread.
        if (r.size() >= n
            && std::all_of(r.begin(), r.begin() + std::ptrdiff_t(n), [](auto const& x) { return !x.request.empty(); }))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A request as a tracker connection of this torrent would have sent it from its first endpoint.
aux::tracker_request request_for(aux::torrent& t, std::string const& url, event_t e = event_t::none)
{
    aux::tracker_request req;
    req.url = url;
    req.event = e;
    req.info_hash = t.info_hashes().v1;
    auto* entry = t.trackers().find(url);
    // The socket tells the torrent which endpoint of the tracker an outcome belongs to. With an
    // unknown URL, or a tracker that has no endpoints yet, it keeps its default value.
    if (entry != nullptr && !entry->endpoints.empty()) req.outgoing_socket = entry->endpoints.front().socket;
    return req;
}

TEST(torrent_announce, started_goes_out_first_and_the_reply_sets_the_schedule_peers_and_counts)
{
    // Declared before the session and so destroyed after it: the server is still there for the
    // "stopped" that goes out when the session ends, which the second reply is for.
    scripted_http_server server(
        {ok(announce_reply(compact_peer({127, 0, 0, 2}, 7001) + compact_peer({127, 0, 0, 3}, 7002),
                           "15:warning message7:be nice")),
         ok()});
    std::string const url = "http://127.0.0.1:" + std::to_string(server.port()) + "/announce";
    test::checking_session s;
    auto const t = s.add(magnet_with_trackers({url}));
    // `verified` is set once the tracker's reply was taken in, so from here on the slot, the
    // counts and the alerts can be checked without racing the announce.
    ASSERT_TRUE(s.wait_for([&] { return t->trackers().first()->verified; }));
    // Read just after the reply was seen, not when it was processed, hence the tolerance of one
    // second in the schedule checks below.
    time_point32 const replied = aux::steady_clock_now();

    std::string const head = server.request(0);
    EXPECT_TRUE(contains(head, "GET /announce?info_hash=BBBBBBBBBBBBBBBBBBBB&")) << head;
    EXPECT_TRUE(contains(head, "&event=started")) << head;
    // The size is unknown without metadata. The torrent then claims 16384 bytes left and not 0,
    // which would tell the tracker that it is a seed.
    EXPECT_TRUE(contains(head, "&left=16384")) << head;
    EXPECT_TRUE(contains(head, "&numwant=200")) << head;
    // "&key=" takes 5 characters, the eight hex digits 8 and the terminator 1: 14 of the 16 bytes.
    char key[16];
    std::snprintf(key, sizeof(key), "&key=%08X", s.get([&] { return t->tracker_key(); }));
    EXPECT_TRUE(contains(head, key)) << head;

    auto const trackers = trackers_of(s, *t);
    ASSERT_EQ(trackers.size(), 1u);
    ASSERT_EQ(trackers[0].slots.size(), 1u);
    announce_infohash const& slot = trackers[0].slots[0];
    EXPECT_TRUE(slot.start_sent);
    EXPECT_FALSE(slot.updating);
    EXPECT_EQ(slot.fails, 0);
    EXPECT_EQ(slot.message, "be nice");
    EXPECT_NEAR(int((slot.next_announce - replied).count()), 1800, 1);
    EXPECT_NEAR(int((slot.min_announce - replied).count()), 60, 1);
    EXPECT_EQ(s.get([&] { return t->trackers().current_tracker(); }), url);

    EXPECT_EQ(s.get([&] { return t->scrape_complete(); }), 5);
    EXPECT_EQ(s.get([&] { return t->scrape_incomplete(); }), 7);
    add_torrent_params rd;
    // `rd` is read straight after this call, so the test relies on the function having run to its
    // end when on_network_thread() returns. Others here do the same with the variables they
    // capture by reference.
    s.loop.on_network_thread([&] { t->write_resume_data({}, rd); });
    EXPECT_EQ(rd.num_complete, 5);
    EXPECT_EQ(rd.num_incomplete, 7);
    // Both peers reached the peer list (connecting to them may already have begun).
    EXPECT_TRUE(s.wait_for([&] {
        auto const* pl = t->get_peer_list();
        return pl != nullptr && pl->num_peers() == 2;
    }));
    // The checks below count alerts and connections exactly, so work still under way has to come
    // to rest first.
    s.settle();
    auto const replies = s.of_type<tracker_reply_alert>();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(contains(replies[0].text, "received peers: 2")) << replies[0].text;
    ASSERT_EQ(s.of_type<tracker_announce_alert>().size(), 1u);
    // The timer waits for the interval: nothing else was sent meanwhile.
    EXPECT_EQ(server.connections(), 1);
}

// A tracker's "interval" and "min interval" (and min_announce_interval) take the next announce
// anywhere in the 32-bit clock: the largest stop at its end and the torrent waits, where the sum
// wrapped into the past and announced again at once; -1 and 0 announce again at once, as the sum
// says.
TEST(torrent_announce, extreme_intervals_set_the_schedule_without_wrapping)
{
    // Used both as the largest interval a tracker can send here and as the last second of the
    // 32-bit clock, so any time added to it has to be cut off.
    constexpr int most = std::numeric_limits<int>::max();
    struct row
    {
        std::int64_t interval;
        std::int64_t min_interval;
        int min_announce_interval;
        bool again_at_once;
    };
    // The first row reaches the clock's end through the reply, the second through the setting,
    // which outweighs the reply's 1800. In the third, now plus -1 is already past, and in the
    // fourth, now plus 0 is due at once.
    row const rows[] = {
        {most, most, 300, false},
        {1800, 60, most, false},
        {-1, -1, -1, true},
        {0, 0, 0, true},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE("interval " + std::to_string(r.interval) + ", min interval " + std::to_string(r.min_interval)
                     + ", min_announce_interval " + std::to_string(r.min_announce_interval));
        // A second announce is held unanswered, so the schedule it sets stays in place.
        scripted_http_server server({ok(http_reply("d8:intervali" + std::to_string(r.interval) + "e12:min intervali"
                                                   + std::to_string(r.min_interval) + "e5:peers0:e")),
                                     ok("")});
        std::string const url = "http://127.0.0.1:" + std::to_string(server.port()) + "/announce";
        test::checking_session s;
        settings_pack pack;
        pack.set_int(settings_pack::min_announce_interval, r.min_announce_interval);
        // The "stopped" at the end goes to the held exchange: it need not wait long.
        pack.set_int(settings_pack::stop_tracker_timeout, 1);
        s.apply(pack);
        auto const t = s.add(magnet_with_trackers({url}));
        ASSERT_TRUE(s.wait_for([&] { return t->trackers().first()->verified; }));
        // In these rows the second request is itself the proof. Its schedule is not looked at,
        // since the announce that followed at once has already changed the slot.
        if (r.again_at_once)
        {
            EXPECT_TRUE(wait_requests(server, 2));
            continue;
        }
        s.settle();
        announce_infohash const slot = trackers_of(s, *t)[0].slots[0];
        // Kept in 64 bits so that the test's own sums cannot overflow: a clock of 100 plus
        // 2147483647 gives 2147483747, which std::min then cuts to the clock's end.
        std::int64_t const replied = aux::steady_clock_now().time_since_epoch().count();
        // The wait is the longer of the tracker's interval and the setting: 1800 against the
        // largest int gives the largest int.
        std::int64_t const interval = std::max<std::int64_t>(r.interval, r.min_announce_interval);
        // Exact although `replied` was read later than the reply came: both rows that get here end
        // at the clock's limit, whatever second it is now. The minimum of 60 seconds in the second
        // row does depend on that second and so gets a tolerance.
        EXPECT_EQ(slot.next_announce.time_since_epoch().count(), std::min<std::int64_t>(replied + interval, most));
        EXPECT_NEAR(double(slot.min_announce.time_since_epoch().count()),
                    double(std::min<std::int64_t>(replied + r.min_interval, most)), 1);
        EXPECT_EQ(server.connections(), 1);
    }
}

// A forced announce waits for a second after the earliest announce a reply allows, and one forced
// far ahead waits that long: past the 32-bit clock's end both stop there, where the second wrapped the
// earliest announce to "not set" and the far delay into the past.
TEST(torrent_announce, forced_announces_past_the_clock_end_stop_there)
{
    constexpr int most = std::numeric_limits<int>::max();
    scripted_http_server server({ok(http_reply("d8:intervali" + std::to_string(most) + "e12:min intervali"
                                               + std::to_string(most) + "e5:peers0:e")),
                                 ok("")});
    std::string const url = "http://127.0.0.1:" + std::to_string(server.port()) + "/announce";
    test::checking_session s;
    settings_pack pack;
    pack.set_int(settings_pack::stop_tracker_timeout, 1);
    s.apply(pack);
    auto const t = s.add(magnet_with_trackers({url}));
    ASSERT_TRUE(s.wait_for([&] { return t->trackers().first()->verified; }));
    struct row
    {
        int seconds;
        reannounce_flags_t flags;
    };
    // The first row keeps the minimum interval in force, so its time comes from the slot's
    // earliest announce, which the reply already put at the clock's end. The second ignores that
    // minimum, so there it is the delay, added to the present, that runs past the end.
    for (row const r : {row{0, {}}, row{most, ignore_min_interval}})
    {
        t->get_handle().force_reannounce(r.seconds, -1, r.flags);
        s.settle();
        announce_infohash const slot = trackers_of(s, *t)[0].slots[0];
        EXPECT_EQ(slot.next_announce, time_point32::max()) << r.seconds;
        // Still only the first announce: a time that had wrapped into the past would have sent
        // another one by now.
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST(torrent_announce, dictionary_peers_with_our_own_peer_id_are_skipped)
{
    // Filled in once the torrent's peer id is known.
    test::checking_session s;
    // Added without trackers because the reply has to contain this torrent's own peer id, which
    // exists only once the torrent does. The tracker follows after its script has been written.
    auto const t = s.add(magnet_with_trackers({}));
    sha1_hash const own = t->peer_id();
    auto const peer = [](std::string const& id, int port) {
        return "d2:ip9:127.0.0.17:peer id20:" + id + "4:porti" + std::to_string(port) + "ee";
    };
    // Both peers share an address and differ in id and port, so the port alone tells which one was
    // kept: 7001 carries our own id, 7002 a foreign one.
    std::string const body = "d8:intervali1800e5:peersl" + peer(std::string(own.data(), own.size()), 7001)
                             + peer(std::string(20, 'x'), 7002) + "ee";
    scripted_http_server server({ok(http_reply(body)), ok()});
    std::string const url = "http://127.0.0.1:" + std::to_string(server.port()) + "/announce";
    s.loop.on_network_thread([&] { t->add_tracker(announce_entry(url)); });
    // Waits for one peer at least and not for exactly one, then settles, so that our own entry
    // would show up in the list if it were let in.
    ASSERT_TRUE(s.wait_for([&] {
        auto const* pl = t->get_peer_list();
        return pl != nullptr && pl->num_peers() >= 1;
    }));
    s.settle();
    auto const ports = s.get([&] {
        std::vector<int> out;
        // The peer list is walked inside the function handed to get(), and only the port numbers
        // leave it; no pointer to a peer is kept.
        for (auto const* p : *t->get_peer_list()) out.push_back(p->port);
        return out;
    });
    EXPECT_EQ(ports, std::vector<int>{7002});
}

// The server only ever answers well here. The failures are handed straight to
// tracker_request_error(), so the test controls their number and timing and need not wait out the
// growing delays between them.
TEST(torrent_announce, failures_back_off_move_the_tracker_back_and_try_the_next_at_once)
{
    scripted_http_server server({ok(), ok(), ok(), ok()});
    std::string const base = "http://127.0.0.1:" + std::to_string(server.port());
    // Loopback trackers pass the SSRF check only with this path.
    std::string const a = base + "/announce.a";
    std::string const b = base + "/announce.b";
    test::checking_session s;
    auto const t = s.add(magnet_with_trackers({a, b}));
    ASSERT_TRUE(s.wait_for([&] { return t->trackers().find(a)->verified; }));
    // Tier rules: the working first tracker is enough.
    EXPECT_EQ(server.connections(), 1);

    error_code const server_error(500, http_category());
    std::vector<int> delays;
    s.loop.on_network_thread([&] {
        t->tracker_request_error(request_for(*t, a), server_error, operation_t::unknown, "", 0);
        // Read in the same function as the failure, before anything else on that thread can change
        // the slot.
        delays.push_back(seconds_from_now(t->trackers().find(a)->endpoints[0].info_hashes[0].next_announce));
    });
    // The failing tracker went behind the other, which hears "started" at once.
    ASSERT_TRUE(wait_requests(server, 2));
    EXPECT_TRUE(contains(server.request(1), "GET /announce.b?")) << server.request(1);
    EXPECT_TRUE(contains(server.request(1), "&event=started")) << server.request(1);
    ASSERT_TRUE(s.wait_for([&] { return t->trackers().find(b)->verified; }));
    auto order = trackers_of(s, *t);
    EXPECT_EQ(order[0].url, b);
    EXPECT_EQ(order[1].url, a);

    s.loop.on_network_thread([&] {
        // Tracker a already has one failure, so these are its second and third. The success of b
        // in between belongs to another tracker and does not reset the count.
        for (int i = 0; i < 2; ++i)
        {
            t->tracker_request_error(request_for(*t, a), server_error, operation_t::unknown, "", 0);
            delays.push_back(seconds_from_now(t->trackers().find(a)->endpoints[0].info_hashes[0].next_announce));
        }
    });
    ASSERT_EQ(delays.size(), 3u);
    // The expected delays grow with the square of the failure count: 5 + 12.5 * n * n, cut to
    // whole seconds, gives 17, 55 and 117 for n of 1, 2 and 3.
    for (auto const& [got, want] : {std::pair{delays[0], 17}, {delays[1], 55}, {delays[2], 117}})
        EXPECT_NEAR(got, want, 1);

    // A tracker asking for longer wins; the count and the delay stop growing.
    s.loop.on_network_thread([&] {
        // The last argument is the tracker's own retry time in seconds. By the growth above a
        // fourth failure would wait 205 seconds, so the 600 asked for is the longer one and is
        // taken.
        t->tracker_request_error(request_for(*t, a), server_error, operation_t::unknown, "busy", 600);
        EXPECT_NEAR(seconds_from_now(t->trackers().find(a)->endpoints[0].info_hashes[0].next_announce), 600, 1);
        // With the four before, this makes 134 failures. The stored count must stop at 127 and not
        // wrap, and the delay must stop at 3600 seconds.
        for (int i = 0; i < 130; ++i)
            t->tracker_request_error(request_for(*t, a), server_error, operation_t::unknown, "", 0);
    });
    // Index 1 is a: its first failure put it behind b, and failing further leaves it last.
    auto const failed = trackers_of(s, *t)[1];
    EXPECT_EQ(failed.slots[0].fails, 127);
    EXPECT_NEAR(seconds_from_now(failed.slots[0].next_announce), 3600, 1);
    EXPECT_EQ(failed.slots[0].last_error, server_error);
    // A plain server error leaves the limit at 0 however often it comes back; only the 410 below
    // sets one.
    EXPECT_EQ(failed.fail_limit, 0);
    s.settle();
    auto const errors = s.of_type<tracker_error_alert>();
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(contains(errors.front().text, "(1)")) << errors.front().text;

    // 410: the tracker is gone for good; an unsupported address family disables only that endpoint.
    s.loop.on_network_thread([&] {
        t->tracker_request_error(request_for(*t, a), error_code(410, http_category()), operation_t::unknown, "", 0);
        t->tracker_request_error(request_for(*t, b), error_code(EAFNOSUPPORT, boost::system::generic_category()),
                                 operation_t::connect, "", 0);
    });
    auto const after = trackers_of(s, *t);
    // A limit of 1 is already used up by the 127 failures counted, which is what retires a. Its
    // endpoint stays enabled, while b loses its endpoint: the two outcomes are kept in different
    // places.
    EXPECT_EQ(s.get([&] { return int(t->trackers().find(a)->fail_limit); }), 1);
    EXPECT_FALSE(s.get([&] { return bool(t->trackers().find(b)->endpoints[0].enabled); }));
    EXPECT_TRUE(s.get([&] { return bool(t->trackers().find(a)->endpoints[0].enabled); }));
    (void)after;
}

TEST(torrent_announce, the_tier_settings_choose_which_trackers_hear_started)
{
    // Trackers a and b share tier 0, c is tier 1.
    struct case_t
    {
        bool all_tiers;
        bool all_trackers;
        std::vector<std::string> announced;
    };
    // all_trackers widens the announce within a tier and all_tiers lets every tier have its turn.
    // With only the second set, tier 0 is still content with a, and c is added from tier 1; b is
    // heard only when the first is set.
    for (case_t const& c : std::vector<case_t>{{false, false, {"a"}},
                                               {false, true, {"a", "b"}},
                                               {true, false, {"a", "c"}},
                                               {true, true, {"a", "b", "c"}}})
    {
        scripted_http_server server({ok(), ok(), ok()});
        std::string const base = "http://127.0.0.1:" + std::to_string(server.port()) + "/announce.";
        test::checking_session s;
        settings_pack pack;
        pack.set_bool(settings_pack::announce_to_all_tiers, c.all_tiers);
        pack.set_bool(settings_pack::announce_to_all_trackers, c.all_trackers);
        // No stopped announces at the end: the script has no replies for them.
        pack.set_int(settings_pack::stop_tracker_timeout, 0);
        s.apply(pack);
        auto const t = s.add(magnet_with_trackers({base + "a", base + "b", base + "c"}, {0, 0, 1}));
        ASSERT_TRUE(wait_requests(server, c.announced.size())) << c.all_tiers << c.all_trackers;
        // The last name listed is the one furthest down the tracker list, so its reply is waited
        // for before the requests are counted.
        ASSERT_TRUE(s.wait_for([&] { return t->trackers().find(base + c.announced.back())->verified; }));
        // Gives a tracker that should have stayed silent the time to be heard, which the exact
        // comparison below would then catch.
        s.settle();
        std::vector<std::string> announced;
        // The prefix is 14 characters long, so the character at index 14 of "GET /announce.a?" is
        // the tracker's letter.
        for (auto const& r : server.requests()) announced.push_back(r.request.substr(std::strlen("GET /announce."), 1));
        // Trackers announced to side by side may connect in any order.
        std::sort(announced.begin(), announced.end());
        EXPECT_EQ(announced, c.announced) << c.all_tiers << c.all_trackers;
    }
}

TEST(torrent_announce, pausing_sends_stopped_and_resuming_starts_again)
{
    struct resume_case
    {
        char const* name;
        // How long the tracker takes to answer "stopped".
        std::chrono::milliseconds stop_reply_delay;
        // Resumed only once that answer was taken in; else at once, while it is still awaited, and
        // "started" must not wait for the answer's interval of 1800 seconds.
        bool resume_after_reply;
    };
    resume_case const cases[] = {{"resumed after the stopped reply", std::chrono::milliseconds(0), true},
                                 {"resumed before the stopped reply", std::chrono::milliseconds(1000), false}};
    for (resume_case const& k : cases)
    {
        SCOPED_TRACE(k.name);
        scripted_http_server::exchange stop = ok();
        stop.delay = k.stop_reply_delay;
        // In order: "started", "stopped", "started" again, and the "stopped" at the session's end.
        // The delay sits on the second reply only.
        scripted_http_server server({ok(), stop, ok(), ok()});
        std::string const url = "http://127.0.0.1:" + std::to_string(server.port()) + "/announce";
        test::checking_session s;
        auto const t = s.add(magnet_with_trackers({url}));
        ASSERT_TRUE(s.wait_for([&] { return t->trackers().first()->verified; }));
        s.loop.on_network_thread([&] { t->pause(); });
        ASSERT_TRUE(wait_requests(server, 2));
        EXPECT_TRUE(contains(server.request(1), "&event=stopped")) << server.request(1);
        // A torrent that is leaving has no use for peers, so it asks for none, unlike the 200 of a
        // "started".
        EXPECT_TRUE(contains(server.request(1), "&numwant=0")) << server.request(1);
        if (k.resume_after_reply)
        {
            // Once `updating` is clear the reply to "stopped" has been processed. In the other
            // case the reply takes a second to come, so resume() below runs while the slot is
            // still busy.
            ASSERT_TRUE(s.wait_for([&] { return !t->trackers().first()->endpoints[0].info_hashes[0].updating; }));
        }
        s.loop.on_network_thread([&] { t->resume(); });
        // The wait lasts about ten seconds at most, far below the 1800 of the replies, so a
        // "started" held back by that interval would fail here.
        ASSERT_TRUE(wait_requests(server, 3));
        EXPECT_TRUE(contains(server.request(2), "&event=started")) << server.request(2);
    }
}

TEST(torrent_announce, the_session_logs_the_replies_to_an_aborted_torrents_last_announces)
{
    // The peer is only in the reply to "stopped", so a log line with its address can come from no
    // other reply.
    scripted_http_server server({ok(), ok(announce_reply(compact_peer({127, 0, 0, 2}, 7001)))});
    std::string const url = "http://127.0.0.1:" + std::to_string(server.port()) + "/announce";
    test::checking_session s;
    auto const t = s.add(magnet_with_trackers({url}));
    ASSERT_TRUE(s.wait_for([&] { return t->trackers().first()->verified; }));
    s.loop.on_network_thread([&] { t->abort(); });
    ASSERT_TRUE(wait_requests(server, 2));
    EXPECT_TRUE(contains(server.request(1), "&event=stopped")) << server.request(1);
    // True only for exactly one matching line; a reply logged twice would fail as well.
    auto const logged = [&](std::string const& line) { return s.log_lines(line, log_alert::alert_type).size() == 1; };
    ASSERT_TRUE(s.wait_for([&] { return logged("  127.0.0.2:7001"); }));
    // Not waited for: this heading comes before the peers, so it is in the log once the peer's
    // line is. The external address is all zeros because the reply names none.
    EXPECT_TRUE(logged("TRACKER RESPONSE\ninterval: 1800\nexternal ip: 0.0.0.0\nwe connected to: 127.0.0.1\npeers:"));
    // The torrent itself heard nothing more.
    EXPECT_EQ(s.of_type<tracker_reply_alert>().size(), 1u);
}

TEST(torrent_announce, forced_announces_and_scrapes_from_the_handle)
{
    std::string const ih(20, '\x42');
    // The first e of "i4eeee" ends the number; the other three close the torrent's entry, the
    // "files" dictionary and the outer one.
    std::string const scrape = http_reply("d5:filesd20:" + ih + "d8:completei3e10:downloadedi9e10:incompletei4eeee");
    // The order of the script is the order of the steps: "started", the forced announce, the
    // scrape, and "stopped" at the end. Each step therefore waits for its request before the next
    // one begins.
    scripted_http_server server({ok(), ok(), ok(scrape), ok()});
    std::string const url = "http://127.0.0.1:" + std::to_string(server.port()) + "/announce";
    test::checking_session s;
    // A loopback tracker may not be scraped otherwise.
    settings_pack pack;
    pack.set_bool(settings_pack::ssrf_mitigation, false);
    s.apply(pack);
    auto const t = s.add(magnet_with_trackers({url}));
    ASSERT_TRUE(s.wait_for([&] { return t->trackers().first()->verified; }));

    // Past the minimum interval of 60 s; one second later it goes out without an event.
    t->get_handle().force_reannounce(0, -1, ignore_min_interval);
    ASSERT_TRUE(wait_requests(server, 2));
    EXPECT_FALSE(contains(server.request(1), "&event=")) << server.request(1);
    // The announce has to be finished before the scrape is sent: its reply sets the complete count
    // to 5, and coming late it could overwrite the scrape's 3.
    ASSERT_TRUE(s.wait_for([&] { return !t->trackers().first()->endpoints[0].info_hashes[0].updating; }));

    t->get_handle().scrape_tracker();
    ASSERT_TRUE(wait_requests(server, 3));
    // The scrape goes to the announce URL with "announce" in its path replaced by "scrape".
    EXPECT_TRUE(contains(server.request(2), "GET /scrape?info_hash=")) << server.request(2);
    // The announce replies carry no "downloaded", so the 9 can only come from the scrape.
    ASSERT_TRUE(s.wait_for([&] { return t->scrape_downloaded() == 9; }));
    EXPECT_EQ(s.get([&] { return t->scrape_complete(); }), 3);
    s.settle();
    auto const replies = s.of_type<scrape_reply_alert>();
    ASSERT_EQ(replies.size(), 1u);
    // The text gives the incomplete count first, then the complete one, the reverse of their order
    // in the reply.
    EXPECT_TRUE(contains(replies[0].text, "scrape reply: 4 3")) << replies[0].text;

    // An unknown URL logs and sends nothing.
    s.loop.on_network_thread([&] { t->force_tracker_request(clock_type::now(), "http://nowhere/", {}); });
    s.settle();
    EXPECT_EQ(s.log_lines("*** tracker URL not found http://nowhere/").size(), 1u);
}

TEST(torrent_announce, finishing_a_download_announces_completed_once)
{
    scripted_http_server server({ok(), ok(), ok()});
    std::string const url = "http://127.0.0.1:" + std::to_string(server.port()) + "/announce";
    test::checking_session s;
    std::string const file = test::v1_torrent_file({{"a", 40000}}, {{"announce", test::str(url)}});
    add_torrent_params p = test::params_for(test::load_torrent(file));
    p.save_path.clear();
    auto const t = s.add(std::move(p));
    ASSERT_TRUE(s.wait_for([&] { return t->trackers().first()->verified; }));
    EXPECT_TRUE(contains(server.request(0), "&event=started")) << server.request(0);
    EXPECT_TRUE(contains(server.request(0), "&left=40000")) << server.request(0);

    // The torrent's content is all zeros, so one buffer serves for all three pieces and each
    // passes its hash check.
    std::string const zeros(test::piece_length, '\0');
    // Pieces 0 and 1 are whole and piece 2 has the remaining 40000 - 32768 = 7232 bytes. The sum
    // is written with 16384, so it holds only while test::piece_length has that value.
    s.loop.on_network_thread([&] {
        for (int i = 0; i < 3; ++i)
            t->add_piece(piece_index_t(i),
                         std::span<char const>(zeros.data(), i == 2 ? 40000 - 2 * 16384 : zeros.size()));
    });
    ASSERT_TRUE(wait_requests(server, 2));
    EXPECT_TRUE(contains(server.request(1), "&event=completed")) << server.request(1);
    EXPECT_TRUE(contains(server.request(1), "&left=0")) << server.request(1);
    // Both are needed: the state shows that the download is over, the idle slot that the tracker's
    // answer to "completed" was taken in. Only an answered event is dropped from the next
    // announce.
    ASSERT_TRUE(s.wait_for([&] {
        return t->state() == torrent_status::seeding && !t->trackers().first()->endpoints[0].info_hashes[0].updating;
    }));
    // Accepted: the next announce carries no event.
    t->get_handle().force_reannounce(0, -1, ignore_min_interval);
    ASSERT_TRUE(wait_requests(server, 3));
    EXPECT_FALSE(contains(server.request(2), "&event=")) << server.request(2);
}

// What is left counts a passed piece once, whether or not its blocks are on disk yet; the short last
// piece counts at its own size.
TEST(torrent_announce, left_counts_pieces_passed_as_had)
{
    // One change to the picker and the amount the next announce must then report. The steps build
    // on each other, so their order matters. The & closing each `left` keeps a longer number with
    // the same first digits from matching.
    struct step
    {
        char const* name;
        std::function<void(aux::piece_picker&)> change;
        char const* left;
    };
    piece_index_t const last(2);
    // The amounts follow from 40000 in all: less the last piece's 7232 it is 32768, which the
    // finished write must not change, and less the first piece's 16384 it is 16384. Taking the
    // last piece at full size would give 23616 in the first step.
    step const steps[] = {
        {"the last piece passed, its block still being written",
         [&](aux::piece_picker& picker) {
             // The last piece is smaller than a block of 16384, so block 0 is all of it. It is
             // taken through downloading to writing and the hash passes before the write is
             // finished, which is the state this step is about.
             picker.mark_as_downloading({last, 0}, nullptr);
             picker.mark_as_writing({last, 0}, nullptr);
             picker.hash_passed(last);
         },
         "&left=32768&"},
        {"its block written",
         [&](aux::piece_picker& picker) {
             picker.mark_as_finished({last, 0}, nullptr);
         },
         "&left=32768&"},
        {"the first piece had too", [](aux::piece_picker& picker) { picker.mark_had(piece_index_t(0)); },
         "&left=16384&"},
    };
    scripted_http_server server({ok(), ok(), ok(), ok()});
    std::string const url = "http://127.0.0.1:" + std::to_string(server.port()) + "/announce";
    test::checking_session s;
    // Pieces of 16384, 16384 and 7232 bytes.
    std::string const file = test::v1_torrent_file({{"a", 40000}}, {{"announce", test::str(url)}});
    add_torrent_params p = test::params_for(test::load_torrent(file));
    p.save_path.clear();
    auto const t = s.add(std::move(p));
    ASSERT_TRUE(s.wait_for([&] { return t->trackers().first()->verified; }));
    EXPECT_TRUE(contains(server.request(0), "&left=40000&")) << server.request(0);
    // Requests seen so far, the "started" included. Raised before each wait, it makes sent - 1 the
    // index of the request that the step caused.
    std::size_t sent = 1;
    for (step const& k : steps)
    {
        SCOPED_TRACE(k.name);
        // The previous announce has to be answered first, so that the next request belongs to this
        // step alone and reports the picker as changed below.
        ASSERT_TRUE(s.wait_for([&] { return !t->trackers().first()->endpoints[0].info_hashes[0].updating; }));
        s.loop.on_network_thread([&] { k.change(*t->m_picker); });
        t->get_handle().force_reannounce(0, -1, ignore_min_interval);
        ASSERT_TRUE(wait_requests(server, ++sent));
        EXPECT_TRUE(contains(server.request(sent - 1), k.left)) << server.request(sent - 1);
    }
}

TEST(torrent_announce, a_seed_counts_the_part_of_a_block_still_arriving_as_redundant)
{
    scripted_http_server server({ok(), ok()});
    std::string const url = "http://127.0.0.1:" + std::to_string(server.port()) + "/announce";
    test::checking_session s;
    // The torrent's one file is all zeros: the check finds it complete.
    test::write_file(s.dir.path() + "/T", std::string(40000, '\0'));
    std::string const file = test::v1_torrent_file({{"a", 40000}}, {{"announce", test::str(url)}});
    add_torrent_params p = test::params_for(test::load_torrent(file));
    p.save_path.clear();
    auto const t = s.add(std::move(p));
    // The first announce is examined only when the torrent is known to be a seed, since left=0
    // depends on the finished check.
    ASSERT_TRUE(s.wait_for([&] { return t->is_seed() && t->trackers().first()->verified; }));
    EXPECT_TRUE(contains(server.request(0), "&downloaded=0&left=0&corrupt=0&")) << server.request(0);
    EXPECT_TRUE(contains(server.request(0), "&redundant=0")) << server.request(0);

    std::shared_ptr<test::torrent_connection> c;
    s.loop.on_network_thread([&] {
        // 20000 payload bytes were received, 5000 of them for a block of piece 1 that the seed
        // already has. Those 5000 are reported as redundant and taken off the rest, leaving 15000
        // as downloaded.
        t->add_stat(aux::download_payload, 20000);
        c = test::attach(*s.loop.impl, t, "127.0.0.2");
        c->block_arriving = aux::piece_block_progress{piece_index_t(1), 0, 5000, 16384};
    });
    t->get_handle().force_reannounce(0, -1, ignore_min_interval);
    ASSERT_TRUE(wait_requests(server, 2));
    EXPECT_TRUE(contains(server.request(1), "&downloaded=15000&left=0&corrupt=0&")) << server.request(1);
    EXPECT_TRUE(contains(server.request(1), "&redundant=5000")) << server.request(1);
    // Run on the network thread like the attaching, and before the session goes away.
    s.loop.on_network_thread([&] { c->disconnect({}, operation_t::bittorrent, {}); });
}

// With no tracker the torrent still counts as announcing, so one added later can be used at once;
// only the timer falls back to a fixed wait.
TEST(torrent_announce, a_torrent_without_trackers_waits_a_minute)
{
    test::checking_session s;
    auto const t = s.add(magnet_with_trackers({}));
    s.settle();
    EXPECT_TRUE(s.get([&] { return t->is_announcing(); }));
    EXPECT_EQ(s.log_lines("*** announce: no trackers").size(), 1u);
    // Called by hand so that the timer's decision is logged now. The line must show that no
    // tracker was eligible and that the next look is 60 seconds away.
    s.loop.on_network_thread([&] { t->update_tracker_timer(aux::steady_clock_now()); });
    s.settle();
    EXPECT_FALSE(s.log_lines("*** update tracker timer: before_now: 0 none_eligible: 1 m_waiting_tracker: 0 "
                             "next_announce_in: 60")
                     .empty());
}

// A UDP tracker on loopback: answers connect and announce, and keeps every datagram it read.
class scripted_udp_tracker
{
public:
    using udp = boost::asio::ip::udp;

    explicit scripted_udp_tracker(std::string peers) : m_socket(m_ioc), m_peers(std::move(peers))
    {
        m_socket.open(udp::v4());
        // Port 0 lets the system choose a free one, which port() reports afterwards; tests running
        // side by side do not collide.
        m_socket.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        // A tenth of a second: the longest serve() stays in a read before it looks at m_stop
        // again.
        timeval tv{0, 100000};
        ::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // Started last, when the socket is bound and has its time-out, because serve() uses both
        // from its first step.
        m_thread = std::thread([this] { serve(); });
    }
    ~scripted_udp_tracker()
    {
        // The flag has to be set before the join, or serve() would never leave its loop. Joining
        // here also makes sure that the thread is done before the socket and the list it uses are
        // destroyed.
        m_stop = true;
        m_thread.join();
    }

    std::uint16_t port() const { return m_socket.local_endpoint().port(); }
    // Returns a copy made under the lock, as the serving thread may be adding to the list at the
    // same moment.
    std::vector<std::string> announces()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_announces;
    }

private:
    // Reads a number with its high byte first: 00 00 03 84 is 900. Each byte goes through uint8_t
    // because char may be signed, and a byte such as 0xFF would otherwise fill the higher bits
    // with ones. The caller must make sure that four bytes are there.
    static std::uint32_t read32(std::string const& b, std::size_t at)
    {
        return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint32_t(std::uint8_t(b[at + 1])) << 16
               | std::uint32_t(std::uint8_t(b[at + 2])) << 8 | std::uint32_t(std::uint8_t(b[at + 3]));
    }
    static void put32(std::string& b, std::uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8) b += char((v >> shift) & 0xff);
    }

    // In the UDP tracker protocol a request begins with a connection id of 8 bytes, then the
    // action at offset 8 and the transaction id at 12. Connect is action 0 and announce is action
    // 1; a datagram with any other gets no answer.
    void serve()
    {
        char buf[1500];
        while (!m_stop)
        {
            // Plain recvfrom: Asio's blocking receive would wait past the socket's time-out.
            sockaddr_storage from{};
            // Set anew for every datagram, because recvfrom() overwrites it with the length of the
            // sender's address, which the answer below is sent with.
            socklen_t from_len = sizeof(from);
            ssize_t const n = ::recvfrom(m_socket.native_handle(), buf, sizeof(buf), 0,
                                         reinterpret_cast<sockaddr*>(&from), &from_len);
            // Covers both a datagram too short for the reads at 8 and 12 and the -1 of a time-out,
            // so an idle tracker comes back here to test m_stop.
            if (n < 16) continue;
            std::string const in(buf, std::size_t(n));
            std::string out;
            std::uint32_t const action = read32(in, 8);
            put32(out, action);
            // The client's transaction id is sent back unchanged; by it the client recognises the
            // answer to its request.
            put32(out, read32(in, 12));
            if (action == 0)
            {
                // The eight bytes of the connection id. The client repeats them in its announce,
                // but this tracker does not compare them.
                put32(out, 0x11223344);
                put32(out, 0x55667788);
            }
            else if (action == 1)
            {
                {
                    // Recorded before the answer is sent, so once the torrent has seen a reply its
                    // announce is already in the list. The lock is released before sending.
                    std::lock_guard<std::mutex> l(m_mutex);
                    m_announces.push_back(in);
                }
                // An interval of 900 seconds, then 1 leecher and 2 seeds, then the compact peers
                // up to the datagram's end.
                put32(out, 900);
                put32(out, 1);
                put32(out, 2);
                out += m_peers;
            }
            else
                continue;
            ::sendto(m_socket.native_handle(), out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
        }
    }

    // Must stay ahead of m_socket, which is constructed from it and has to be destroyed before it.
    boost::asio::io_context m_ioc;
    udp::socket m_socket;
    std::string m_peers;
    // Atomic because the destructor sets it while the serving thread reads it, without taking
    // m_mutex.
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_announces;
    std::thread m_thread;
};

// The event is the number at offset 80 of a UDP announce: 1 for completed, 2 for started, 3 for
// stopped. The datagram must be at least 84 bytes long.
std::uint32_t announce_event(std::string const& datagram)
{
    std::uint32_t v = 0;
    for (std::size_t i = 80; i < 84; ++i) v = v << 8 | std::uint8_t(datagram[i]);
    return v;
}

TEST(torrent_announce, a_udp_tracker_hears_started_then_stopped_from_the_listen_port)
{
    scripted_udp_tracker tracker(compact_peer({127, 0, 0, 5}, 7005));
    test::checking_session s;
    auto const t = s.add(magnet_with_trackers({"udp://127.0.0.1:" + std::to_string(tracker.port())}));
    ASSERT_TRUE(s.wait_for([&] { return t->trackers().first()->verified; }));
    auto const trackers = trackers_of(s, *t);
    EXPECT_NEAR(seconds_from_now(trackers[0].slots[0].next_announce), 900, 1);

    s.loop.on_network_thread([&] { t->pause(); });
    // Polls for up to about five seconds. The size is asserted on the copy taken afterwards, so a
    // missing "stopped" fails there.
    for (int i = 0; i < 500 && tracker.announces().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto const sent = tracker.announces();
    ASSERT_EQ(sent.size(), 2u);
    // The fixed part of a UDP announce is 98 bytes, ending with the two of the port at 96 and 97,
    // so every offset read from this datagram below is inside it.
    ASSERT_GE(sent[0].size(), 98u);
    EXPECT_EQ(announce_event(sent[0]), 2u);
    EXPECT_EQ(announce_event(sent[1]), 3u);
    // The info hash follows the 16 bytes of connection id, action and transaction id.
    EXPECT_EQ(std::memcmp(sent[0].data() + 16, std::string(20, '\x42').data(), 20), 0);
    // The port announced is the session's listen port.
    int const port = (std::uint8_t(sent[0][96]) << 8) | std::uint8_t(sent[0][97]);
    EXPECT_EQ(port, s.get([&] { return int(s.loop.impl->listen_port()); }));
    s.settle();
    // A paused torrent still takes in the answer to its "stopped", so there is an alert for each
    // announce, unlike after an abort.
    ASSERT_EQ(s.of_type<tracker_reply_alert>().size(), 2u);
}

TEST(torrent_announce, the_status_names_the_tracker_that_answered_last)
{
    scripted_http_server server({ok(), ok(), ok()});
    std::string const base = "http://127.0.0.1:" + std::to_string(server.port());
    std::string const a = base + "/announce.a";
    std::string const b = base + "/announce.b";
    test::checking_session s;
    auto const t = s.add(magnet_with_trackers({a, b}));
    // Asks through status(), with no optional parts requested, so the name checked is the one a
    // user of the library gets.
    auto const current_tracker = [&] {
        return s.get([&] {
            torrent_status st;
            t->status(&st, {});
            return st.current_tracker;
        });
    };
    ASSERT_TRUE(s.wait_for([&] { return t->trackers().find(a)->verified; }));
    EXPECT_EQ(current_tracker(), a);

    // The first tracker fails and moves back; the second answers and is named, though the first
    // one answered once too.
    s.loop.on_network_thread([&] {
        // Makes the working tracker fail without the server's help. That moves a behind b, and b
        // is announced to at once, which the wait below depends on.
        t->tracker_request_error(request_for(*t, a), error_code(500, http_category()), operation_t::unknown, "", 0);
    });
    ASSERT_TRUE(s.wait_for([&] { return t->trackers().find(b)->verified; }));
    EXPECT_EQ(current_tracker(), b);
}

TEST(torrent_announce, reconciled_listen_sockets_give_a_disabled_endpoint_another_try)
{
    scripted_http_server server({ok(), ok()});
    std::string const url = "http://127.0.0.1:" + std::to_string(server.port()) + "/announce";
    test::checking_session s;
    auto const t = s.add(magnet_with_trackers({url}));
    // Registered, as the session's torrents are.
    s.loop.on_network_thread([&] { s.loop.impl->insert_torrent(t->info_hashes(), t); });
    ASSERT_TRUE(s.wait_for([&] { return t->trackers().first()->verified; }));

    // The endpoint's address family failed: it is left out of announces.
    s.loop.on_network_thread([&] {
        // The family error switches off the endpoint itself. trackers_of() reports a tracker as
        // disabled when one of its endpoints is, and this tracker must show that before the
        // reconciling can prove anything.
        t->tracker_request_error(request_for(*t, url), error_code(EAFNOSUPPORT, boost::system::generic_category()),
                                 operation_t::connect, "", 0);
    });
    ASSERT_FALSE(trackers_of(s, *t)[0].enabled);

    // Reconciling with unchanged settings keeps the sockets, and so the endpoint, which is tried again.
    int const version = s.get([&] { return s.loop.impl->listen_socket_version(); });
    s.loop.on_network_thread([&] { s.loop.impl->reopen_listen_sockets(false); });
    EXPECT_EQ(s.get([&] { return s.loop.impl->listen_socket_version(); }), version);
    EXPECT_TRUE(trackers_of(s, *t)[0].enabled);
}

// A session that keeps the tracker requests instead of sending them, and throws while `throwing`
// is set.
class throwing_tracker_session final : public aux::session_impl
{
public:
    using session_impl::session_impl;

    // Takes the place of the sending and never uses the callback, so no reply or error reaches the
    // torrent, and its slots stay marked as updating until the test clears them. A call that
    // throws is not counted.
    void queue_tracker_request(aux::tracker_request&&, std::weak_ptr<aux::request_callback>) override
    {
        if (throwing) throw system_error(errors::make_error_code(errors::no_memory));
        ++queued;
    }

    // Plain members without a lock: the test calls the torrent directly and runs the io_context
    // itself, so all of it happens on one thread.
    int queued = 0;
    bool throwing = false;
};

// What the tracker timer's announce throws becomes the torrent's error on "exception"; the torrent
// goes on unpaused.
TEST(torrent_announce, an_exception_of_the_tracker_timer_sets_the_error_without_a_pause)
{
    test::basic_session_loop<throwing_tracker_session> loop;
    auto const t =
        std::make_shared<aux::torrent>(*loop.impl, false, magnet_with_trackers({"http://127.0.0.1:1/announce"}));
    t->start_announcing();
    // The first announce was queued during start_announcing() itself, with no need to run the
    // loop.
    ASSERT_EQ(loop.impl->queued, 1);
    // Answered, and due again at once.
    for (auto& ep : t->trackers().first()->endpoints)
        for (auto& slot : ep.info_hashes) slot.updating = false;
    // Set only after the first announce went through, so the exception arises in the timer's
    // handler and not in start_announcing().
    loop.impl->throwing = true;
    t->update_tracker_timer(aux::steady_clock_now());
    // Runs the loop in slices of 10 ms, for about a second at most, and stops as soon as the error
    // is set.
    for (int i = 0; i < 100 && !t->error(); ++i)
    {
        // An io_context that has run out of work is stopped, and run_for() would return at once
        // without a restart.
        loop.ios.restart();
        loop.ios.run_for(std::chrono::milliseconds(10));
    }
    // Cleared before the abort below, whose last announce would otherwise throw out of the test.
    loop.impl->throwing = false;

    test::expect_ended_on_exception(loop, *t, errors::make_error_code(errors::no_memory));
    t->abort();
}

} // namespace
} // namespace quillon
